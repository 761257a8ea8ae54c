// The worker pool's threads and the parallel calls they take part in.
//
// The pool is made of threads the library starts itself, each start checked,
// all during the pool's first use and never later: a start the system
// refuses (a limit on threads) only leaves the pool smaller, down to no
// worker at all, and where the pool meets such a limit it leaves room for
// two threads of the program's own. Idle workers sleep.
//
// A parallel call is published to the pool; the thread that makes it and
// the workers that join it claim its items in chunks, the chunks growing
// smaller as the items run out, so that a million tiny items cost a few
// hundred claims and uneven items still spread. A thread that waits for its
// call to end runs only items of that call and of the calls that its items
// make in turn (never unrelated work, which could wait on something the
// waiting thread holds), can run all of them alone, and waits only for
// items other threads have claimed and are running: a nested call never
// deadlocks nor starves, and a compute-once cell filled inside an item needs
// no isolation. The helpers of core/util/parallel.hpp are built on this.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

namespace marrowfin::pool {

// One parallel call of `n` items.
class Call {
 public:
  // A participant's part of the call, given its first chunk [begin, end):
  // runs it and the chunks after it through take_chunks().
  using Part = void (*)(Call& call, void* context, size_t begin, size_t end);

  Call(size_t n, Part part, void* context) : n_(n), part_(part), context_(context) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Runs `run(begin, end)` on the chunk given and on each chunk claimed
  // after it, until none is left. The next chunk is claimed before the last
  // is reported done, so the call cannot end, and its maker return, while
  // this participant may still touch it; after the last report it does
  // not. The first exception stops the handing out of items and is passed
  // on to the call's maker.
  template <class Run>
  void take_chunks(size_t begin, size_t end, Run&& run) {
    for (;;) {
      try {
        run(begin, end);
      } catch (...) {
        fail(std::current_exception());
      }
      size_t next_begin, next_end;
      const bool more = next(next_begin, next_end);
      finished(end - begin);
      if (!more) return;
      begin = next_begin;
      end = next_end;
    }
  }

 private:
  friend struct Access;
  bool next(size_t& begin, size_t& end);
  void finished(size_t items);
  void fail(std::exception_ptr error);

  const size_t n_;
  const Part part_;
  void* const context_;
  size_t divisor_ = 1;                 // chunks are the items left over this
  std::atomic<size_t> next_{0};        // the first item not yet handed out
  std::atomic<size_t> done_{0};        // items run or given up
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;           // the first exception, set once
  bool published_ = false;
  Call* parent_ = nullptr;             // the call whose item made this one
  Call* newer_ = nullptr;              // the pool's list of open calls
  Call* older_ = nullptr;
};

// Offers `call` to the pool's workers (none when the pool has none), waking
// as many as its items can keep busy: one fewer when the calling thread takes
// part from the start, as it then takes the first chunk itself.
void publish(Call& call, bool caller_takes_part = false);
// Takes part in `call` on this thread until its items are all handed out,
// then waits for the items other threads are running (meanwhile running
// items of the calls those make), and passes on the first exception.
void finish(Call& call);

// publish and finish: the calling thread takes part from the start.
inline void run(Call& call) {
  publish(call, true);
  finish(call);
}

// The threads that take part in a call: the pool's workers and the calling
// thread. Creates the pool on its first use (never in a forked child).
size_t threads();

// The threads the pool is to have, from the settings it is created with;
// from then on the settings are fixed (core/util/parallel.cpp).
size_t wanted_threads();

}  // namespace marrowfin::pool
