// Room for new threads. A process can be refused a thread at any time: a
// limit on the threads of its user (RLIMIT_NPROC, common on shared cluster
// nodes) or of its cgroup (pids.max), or memory for the thread's stack. Code
// that must not wait for a thread that never started counts on a start only
// once it has succeeded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

namespace marrowfin {

// Held by the library's code that starts threads (the worker pool's
// creation, a Writer's output thread)
// from the count of threads that can start to their start, so that these do
// not take each other's room.
std::mutex& thread_start_mutex();

// Idle threads that hold the room of as many threads to start later: up to
// `wanted` of them, started until one is refused, each with `stack_size`
// bytes of stack (0: the default).
class HeldThreads {
 public:
  explicit HeldThreads(size_t wanted, size_t stack_size = 0);
  ~HeldThreads();  // release()
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;

  // How many are held (none once released).
  size_t count() const;
  // Ends them; returns once the system no longer counts them against any
  // limit (or after a second, should one linger), so that as many threads
  // can be started in their place. Other processes of the same user, or
  // threads of this one that the library does not start, may take that room
  // meanwhile.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The id the kernel knows the calling thread by.
pid_t this_thread_id();

// Returns once none of `threads` (ids of threads of this process that have
// ended and been joined) is counted against any limit any more, or after a
// second, should one linger: a joined thread is released by the kernel a
// little after the join returns.
void wait_until_uncounted(std::span<const pid_t> threads);

// How many of `wanted` threads the process can start now, all running at
// once: HeldThreads' count, once they have been released.
size_t startable_threads(size_t wanted, size_t stack_size = 0);

}  // namespace marrowfin
