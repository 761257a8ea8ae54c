/*
 * Finds out how many threads can run at once by starting idle ones, which wait on a condition
 * variable until they are released. Releasing sets a flag under the lock, wakes and joins the
 * threads, then polls the kernel until their ids are gone, so that their room is free again. The
 * lock that guards thread starts is separate, and is replaced in a forked child.
 */
#include "core/util/thread_room.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

namespace marrowfin {
namespace {

// A thread ended by pthread_join is released once its id no longer names a
// thread of this process.
constexpr std::chrono::seconds kReleaseLimit{1};

// Signal 0 delivers nothing; the call only reports whether the thread id still exists in the
// process.
bool still_counted(pid_t process, pid_t thread) { return ::syscall(SYS_tgkill, process, thread, 0) == 0; }

// Never destroyed: threads may start during the process's exit.
std::mutex* g_thread_start = new std::mutex();

// A fork copies the lock as it stood, held by a parent thread that does not
// exist in the child: the child gets one of its own.
void fresh_lock_in_child() { g_thread_start = new std::mutex(); }

[[maybe_unused]] const int fork_handler_registered = ::pthread_atfork(nullptr, nullptr, &fresh_lock_in_child);

}  // namespace

// The seats are all made up front and never resized, since each thread keeps a pointer to its own.
struct HeldThreads::State {
  struct Seat {
    State* state;
    std::atomic<pid_t> id{0};
  };
  std::mutex mutex;
  std::condition_variable let_go;
  bool done = false;
  std::vector<Seat> seats;
  std::vector<pthread_t> threads;

  explicit State(size_t n) : seats(n) {}

  static void* hold(void* arg) {
    Seat& seat = *static_cast<Seat*>(arg);
    seat.id.store(this_thread_id(), std::memory_order_relaxed);
    State& state = *seat.state;
    std::unique_lock lock(state.mutex);
    // The flag is tested before waiting, so a thread that gets here after the notification still
    // ends.
    state.let_go.wait(lock, [&] { return state.done; });
    return nullptr;
  }
};

std::mutex& thread_start_mutex() { return *g_thread_start; }

pid_t this_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void wait_until_uncounted(std::span<const pid_t> threads) {
  const pid_t process = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
  // One deadline covers the whole list, not each thread. An id of 0 names no thread and is
  // skipped.
  for (const pid_t id : threads)
    while (id != 0 && still_counted(process, id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
}

HeldThreads::HeldThreads(size_t wanted, size_t stack_size) : state_(std::make_unique<State>(wanted)) {
  if (wanted == 0) return;
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (stack_size > 0) (void)::pthread_attr_setstacksize(&attr, stack_size);
  // With the space set aside, push_back cannot throw after a thread has started and so lose its
  // handle.
  state_->threads.reserve(wanted);
  for (State::Seat& seat : state_->seats) {
    seat.state = state_.get();
    pthread_t t;
    // Stopping at the first refusal keeps threads[i] matched to seats[i], which release() relies
    // on.
    if (::pthread_create(&t, &attr, &State::hold, &seat) != 0) break;
    state_->threads.push_back(t);
  }
  (void)::pthread_attr_destroy(&attr);
}

HeldThreads::~HeldThreads() { release(); }

size_t HeldThreads::count() const { return state_->threads.size(); }

void HeldThreads::release() {
  // Makes a second call harmless, such as the destructor's after an explicit release.
  if (state_->threads.empty()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->done = true;
  }
  state_->let_go.notify_all();
  for (pthread_t t : state_->threads) (void)::pthread_join(t, nullptr);
  std::vector<pid_t> ids;
  // The joins above make each stored id visible here, so relaxed loads are enough.
  for (size_t i = 0; i < state_->threads.size(); ++i) ids.push_back(state_->seats[i].id.load(std::memory_order_relaxed));
  wait_until_uncounted(ids);
  state_->threads.clear();
}

size_t startable_threads(size_t wanted, size_t stack_size) {
  HeldThreads held(wanted, stack_size);
  const size_t n = held.count();
  held.release();
  return n;
}

}  // namespace marrowfin
