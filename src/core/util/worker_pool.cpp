#include "core/util/worker_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/util/thread_room.hpp"

namespace marrowfin::pool {
namespace {

// Chunks are the items left over this many times the threads: few claims
// for many items, and the last items still go one at a time.
constexpr size_t kChunksPerThread = 4;

// The stack of each worker, as the pool's threads have always had.
constexpr size_t kWorkerStack = size_t{4} << 20;

// Threads of the program's own that the pool leaves room for where it meets
// a limit on threads.
constexpr size_t kRoomLeft = 2;

// How long an idle worker, and a caller waiting for the items others run,
// look for work before they sleep: calls in quick succession then find the
// workers awake. In rounds of spin_briefly.
constexpr int kIdleRounds = 256;
constexpr int kWaitRounds = 256;

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Waits a little for `happened()`: a few pause instructions, then turns
// that give the CPU to any other thread that wants it (the program's, or
// another process's on a busy machine). True once it happened.
template <class Happened>
bool spin_briefly(Happened&& happened, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (happened()) return true;
    if (i < 32)
      cpu_pause();
    else
      std::this_thread::yield();
  }
  return happened();
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count) {
  (void)::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

thread_local Call* t_running = nullptr;  // the call whose items this thread runs

// Guards the pool's list of open calls, held for a few instructions at a
// time by every thread that publishes, joins or closes a call: spinning
// costs far less there than a sleeping lock's trips into the kernel when
// calls come in quick succession.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0;; ++spins) {
      if (!held_.exchange(true, std::memory_order_acquire)) return;
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 1000) {
          cpu_pause();
        } else {
          std::this_thread::yield();  // the holder may have been preempted
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace

// The pool's side of a call.
struct Access {
  static bool open(const Call& c) { return c.next_.load(std::memory_order_relaxed) < c.n_; }
  static bool all_done(const Call& c) { return c.done_.load(std::memory_order_seq_cst) == c.n_; }
  static size_t size(const Call& c) { return c.n_; }
  static void set_divisor(Call& c, size_t d) { c.divisor_ = d; }
  static bool claim(Call& c, size_t& begin, size_t& end) { return c.next(begin, end); }
  static bool& published(Call& c) { return c.published_; }
  static Call*& parent(Call& c) { return c.parent_; }
  static Call*& newer(Call& c) { return c.newer_; }
  static Call*& older(Call& c) { return c.older_; }

  // Runs the participant's part from the chunk it claimed; once it returns,
  // `c` may be gone.
  static void run_part(Call& c, size_t begin, size_t end) {
    Call* outer = t_running;
    t_running = &c;
    c.part_(c, c.context_, begin, end);
    t_running = outer;
  }

  static void rethrow(Call& c) {
    if (c.error_) std::rethrow_exception(c.error_);
  }

  // True when `c` was made by an item of `ancestor` or of a call made by
  // one of its items, and so on.
  static bool descends_from(const Call& c, const Call& ancestor) {
    for (const Call* p = c.parent_; p; p = p->parent_)
      if (p == &ancestor) return true;
    return false;
  }
};

bool Call::next(size_t& begin, size_t& end) {
  size_t at = next_.load(std::memory_order_relaxed);
  while (at < n_) {
    const size_t chunk = std::max<size_t>(1, (n_ - at) / divisor_);
    if (next_.compare_exchange_weak(at, at + chunk, std::memory_order_relaxed)) {
      begin = at;
      end = at + chunk;
      return true;
    }
  }
  return false;
}

void Call::fail(std::exception_ptr error) {
  if (!failed_.exchange(true, std::memory_order_acq_rel)) error_ = std::move(error);
  const size_t left = next_.exchange(n_, std::memory_order_relaxed);
  if (left < n_) finished(n_ - left);  // cannot end the call: the failed chunk is not reported yet
}

namespace {

class Pool {
 public:
  // Never destroyed: its threads may be taking part in calls while the
  // process exits.
  static Pool& get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  size_t workers() const { return workers_; }

  void publish(Call& c, bool caller_takes_part) {
    if (workers_ == 0) return;
    Access::set_divisor(c, kChunksPerThread * (workers_ + 1));
    Access::parent(c) = t_running;
    {
      std::lock_guard lock(list_);
      Access::older(c) = newest_;
      if (newest_) Access::newer(*newest_) = &c;
      newest_ = &c;
      Access::published(c) = true;
    }
    published_.fetch_add(1, std::memory_order_seq_cst);
    epoch_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      const size_t items = Access::size(c) - (caller_takes_part && Access::size(c) > 0 ? 1 : 0);
      const size_t wanted = std::min(workers_, items);
      futex_wake(epoch_, static_cast<int>(std::min<size_t>(wanted, INT_MAX)));
    }
    if (waiting_.load(std::memory_order_seq_cst) > 0) wake_waiting();
  }

  void finish(Call& c) {
    size_t begin, end;
    if (Access::claim(c, begin, end)) Access::run_part(c, begin, end);
    if (Access::published(c)) {
      {
        std::lock_guard lock(list_);
        unlink(c);
      }
      wait_until_done(c);
    }
    Access::rethrow(c);
  }

  // Called when the last item of a call is done (the call may be gone).
  void call_done() {
    if (waiting_.load(std::memory_order_seq_cst) > 0) wake_waiting();
  }

 private:
  Pool() {
    std::lock_guard starting(thread_start_mutex());
    start_workers(wanted_threads() - 1);
  }

  // Starts the workers wanted and kRoomLeft threads more, each start
  // checked. When all start, the extra ones end; when a start is refused,
  // the pool has the limit's room less kRoomLeft: it keeps all but the last
  // kRoomLeft threads that started, and ends those. Ended threads are
  // joined, and waited for until no limit counts them.
  void start_workers(size_t wanted) {
    if (wanted == 0) return;
    const size_t tried = wanted + kRoomLeft;
    seats_ = std::make_unique<Seat[]>(tried);
    std::vector<pthread_t> started;
    started.reserve(tried);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    (void)::pthread_attr_setstacksize(&attr, kWorkerStack);
    for (size_t i = 0; i < tried; ++i) {
      seats_[i].pool = this;
      seats_[i].index = i;
      pthread_t t;
      if (::pthread_create(&t, &attr, &Pool::seat_main, &seats_[i]) != 0) break;
      started.push_back(t);
    }
    (void)::pthread_attr_destroy(&attr);
    const size_t keep = started.size() == tried ? wanted : started.size() - std::min(started.size(), kRoomLeft);
    {
      std::lock_guard lock(gate_mutex_);
      workers_ = keep;
      gate_open_ = true;
    }
    gate_.notify_all();
    std::vector<pid_t> ended;
    for (size_t i = 0; i < started.size(); ++i) {
      if (i < keep) {
        (void)::pthread_detach(started[i]);
        continue;
      }
      (void)::pthread_join(started[i], nullptr);
      ended.push_back(seats_[i].id.load(std::memory_order_relaxed));
    }
    wait_until_uncounted(ended);
  }

  struct Seat {
    Pool* pool = nullptr;
    size_t index = 0;
    std::atomic<pid_t> id{0};
  };

  // A started thread waits until the pool knows how many it keeps, then
  // works or ends.
  static void* seat_main(void* arg) {
    Seat& seat = *static_cast<Seat*>(arg);
    seat.id.store(this_thread_id(), std::memory_order_relaxed);
    Pool& pool = *seat.pool;
    {
      std::unique_lock lock(pool.gate_mutex_);
      pool.gate_.wait(lock, [&] { return pool.gate_open_; });
      if (seat.index >= pool.workers_) return nullptr;
    }
    (void)::pthread_setname_np(::pthread_self(), "marrowfin pool");
    pool.work();
    return nullptr;
  }

  // A worker's life: take part in the newest open call, else look for one a
  // while, else sleep until a call is published.
  [[noreturn]] void work() {
    for (;;) {
      size_t begin, end;
      if (Call* c = attach([](const Call&) { return true; }, begin, end)) {
        Access::run_part(*c, begin, end);
        continue;
      }
      uint32_t seen = epoch_.load(std::memory_order_seq_cst);
      if (spin_briefly([&] { return epoch_.load(std::memory_order_relaxed) != seen; }, kIdleRounds)) continue;
      sleepers_.fetch_add(1, std::memory_order_seq_cst);
      seen = epoch_.load(std::memory_order_seq_cst);
      if (!any_open()) futex_wait(epoch_, seen);
      sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }
  }

  // Waits until every item of `c` is done, running meanwhile the items of
  // calls that items of `c` made.
  void wait_until_done(Call& c) {
    auto descendant = [&c](const Call& k) { return Access::descends_from(k, c); };
    uint64_t looked_at = ~uint64_t{0};
    while (!Access::all_done(c)) {
      const uint64_t published = published_.load(std::memory_order_acquire);
      if (published != looked_at) {
        looked_at = published;
        size_t begin, end;
        if (Call* k = attach(descendant, begin, end)) {
          Access::run_part(*k, begin, end);
          looked_at = ~uint64_t{0};  // look again: it may have made more
          continue;
        }
      }
      const bool changed = spin_briefly(
          [&] {
            return Access::all_done(c) || published_.load(std::memory_order_acquire) != looked_at;
          },
          kWaitRounds);
      if (changed) continue;
      std::unique_lock lock(sleep_mutex_);
      waiting_.fetch_add(1, std::memory_order_seq_cst);
      changed_.wait(lock, [&] {
        if (Access::all_done(c)) return true;
        std::lock_guard list(list_);
        return find_open(descendant) != nullptr;
      });
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
      looked_at = ~uint64_t{0};
    }
  }

  // The newest open call that `fits`, with its first chunk for this thread
  // claimed while the call cannot end; null when there is none.
  template <class Fits>
  Call* attach(Fits&& fits, size_t& begin, size_t& end) {
    std::lock_guard lock(list_);
    for (Call* c = newest_; c; c = Access::older(*c))
      if (Access::open(*c) && fits(*c) && Access::claim(*c, begin, end)) return c;
    return nullptr;
  }

  template <class Fits>
  Call* find_open(Fits&& fits) {
    for (Call* c = newest_; c; c = Access::older(*c))
      if (Access::open(*c) && fits(*c)) return c;
    return nullptr;
  }

  bool any_open() {
    std::lock_guard lock(list_);
    return find_open([](const Call&) { return true; }) != nullptr;
  }

  // Wakes the callers asleep until their calls are done or a call they may
  // help is published. Taking their lock first makes sure that a caller
  // that saw neither is already asleep.
  void wake_waiting() {
    { std::lock_guard lock(sleep_mutex_); }
    changed_.notify_all();
  }

  void unlink(Call& c) {
    Call* newer = Access::newer(c);
    Call* older = Access::older(c);
    if (newer) Access::older(*newer) = older;
    else newest_ = older;
    if (older) Access::newer(*older) = newer;
  }

  size_t workers_ = 0;

  SpinLock list_;                          // guards the list of open calls
  Call* newest_ = nullptr;
  std::mutex sleep_mutex_;                 // callers asleep until their calls are done
  std::condition_variable changed_;
  std::atomic<int> waiting_{0};
  std::atomic<uint64_t> published_{0};     // calls published so far
  std::atomic<uint32_t> epoch_{0};         // idle workers sleep on it
  std::atomic<int> sleepers_{0};

  std::mutex gate_mutex_;                  // started threads wait for the count kept
  std::condition_variable gate_;
  bool gate_open_ = false;
  std::unique_ptr<Seat[]> seats_;
};

}  // namespace

void Call::finished(size_t items) {
  const size_t n = n_;
  if (done_.fetch_add(items, std::memory_order_seq_cst) + items == n) Pool::get().call_done();
}

void publish(Call& call, bool caller_takes_part) { Pool::get().publish(call, caller_takes_part); }

void finish(Call& call) { Pool::get().finish(call); }

size_t threads() { return Pool::get().workers() + 1; }

}  // namespace marrowfin::pool
