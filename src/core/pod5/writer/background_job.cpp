#include "core/pod5/writer/background_job.hpp"

#include <pthread.h>

#include <arrow/memory_pool.h>

#include <cstdlib>
#include <new>
#include <system_error>

#include "core/util/thread_room.hpp"

namespace marrowfin {
namespace {

// fork() waits for the jobs running on every writer's thread to end, and no
// job starts until it has returned. A child then never holds state that a job
// left half changed: a file half written, or a static of the Arrow library
// half initialised by a job's first use of it, which the child would wait
// for forever.
// The process's exit waits the same way, and no job starts after it: the
// statics of the Arrow library are destroyed after the exit handlers run,
// while the writer of a daemon thread, which is never closed, may still have
// jobs queued; a job using them then would abort the process.
struct ForkGate {
  std::mutex mutex;
  std::condition_variable changed;
  size_t running = 0;
  size_t forking = 0;  // forks in progress (several threads may fork at once)
  bool exiting = false;
};

ForkGate* g_gate = new ForkGate();  // never destroyed; made when the library is loaded

// A job running, for its scope.
struct JobInGate {
  JobInGate() {
    std::unique_lock lock(g_gate->mutex);
    g_gate->changed.wait(lock, [] { return g_gate->forking == 0 && !g_gate->exiting; });
    ++g_gate->running;
  }
  ~JobInGate() {
    std::lock_guard lock(g_gate->mutex);
    if (--g_gate->running == 0) g_gate->changed.notify_all();
  }
  JobInGate(const JobInGate&) = delete;
  JobInGate& operator=(const JobInGate&) = delete;
};

void before_fork() {
  std::unique_lock lock(g_gate->mutex);
  ++g_gate->forking;
  g_gate->changed.wait(lock, [] { return g_gate->running == 0; });
}

void after_fork_in_parent() {
  {
    std::lock_guard lock(g_gate->mutex);
    --g_gate->forking;
  }
  g_gate->changed.notify_all();
}

// The child has none of the parent's writer threads, and the gate's lock and
// condition may hold the parent's waiters: it gets a gate of its own.
void after_fork_in_child() { g_gate = new ForkGate(); }

[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

void before_exit() {
  std::unique_lock lock(g_gate->mutex);
  g_gate->exiting = true;
  g_gate->changed.wait(lock, [] { return g_gate->running == 0; });
}

// Registered when the first writer thread starts, rather than when the
// library is loaded, which reads no setting and makes nothing of Arrow's.
// Exit handlers and the destructors of statics run in the reverse order of
// their making, and Arrow and the library make some statics on first use
// (Arrow's memory pools here; its type singletons, the IPC writer's empty
// buffer and the library's padding buffer through `prepare`): made before
// the handler is registered, they outlive it. A static first made by a job
// would be destroyed while the handler still waits for that job.
void register_exit_handler_once(void (*prepare)()) {
  static const int registered = [prepare] {
    (void)arrow::default_memory_pool();
    (void)arrow::system_memory_pool();
    if (prepare) prepare();
    return std::atexit(&before_exit);
  }();
  (void)registered;
}

}  // namespace

BackgroundJobs::~BackgroundJobs() {
  (void)wait();
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
}

void BackgroundJobs::push(std::function<Status()> job, size_t weight) {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return weight_ <= max_weight_; });
    queue_.emplace_back(std::move(job), weight);
    weight_ += weight;
  }
  if (!thread_.joinable() && !on_caller_) {
    register_exit_handler_once(prepare_);
    try {
      std::lock_guard starting(thread_start_mutex());
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread can be started (a limit on the process's threads): the
      // jobs run on the thread that queues them, this one and every later one.
      on_caller_ = true;
    }
  }
  if (on_caller_) {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) run_first(lock);
    return;
  }
  changed_.notify_all();
}

std::optional<Pod5Error> BackgroundJobs::failure() {
  std::lock_guard lock(mutex_);
  return failure_;
}

Status BackgroundJobs::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty() && !running_; });
  if (failure_) return std::unexpected(*failure_);
  return ok();
}

void BackgroundJobs::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (queue_.empty()) return;  // quit
    run_first(lock);
  }
}

void BackgroundJobs::run_first(std::unique_lock<std::mutex>& lock) {
  auto [job, weight] = std::move(queue_.front());
  queue_.pop_front();
  running_ = true;
  const bool skip = failure_.has_value();  // nothing more after a failed write
  lock.unlock();
  Status r = ok();
  {
    JobInGate in_gate;
    if (!skip) {
      try {
        r = job();
      } catch (const std::bad_alloc&) {
        r = fail(err::Io{IoError::made(IoError::Kind::Other, "out of memory")});
      }
    }
    job = nullptr;  // release what the job held before reporting
  }
  lock.lock();
  if (!r && !failure_) failure_ = std::move(r.error());
  weight_ -= weight;
  running_ = false;
  changed_.notify_all();
}

}  // namespace marrowfin
