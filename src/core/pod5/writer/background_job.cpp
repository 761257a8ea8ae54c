#include "core/pod5/writer/background_job.hpp"

#include <new>

namespace marrowfin {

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
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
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
    auto [job, weight] = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    const bool skip = failure_.has_value();  // nothing more after a failed write
    lock.unlock();
    Status r = ok();
    if (!skip) {
      try {
        r = job();
      } catch (const std::bad_alloc&) {
        r = fail(err::Io{IoError::made(IoError::Kind::Other, "out of memory")});
      }
    }
    job = nullptr;  // release what the job held before reporting
    lock.lock();
    if (!r && !failure_) failure_ = std::move(r.error());
    weight_ -= weight;
    running_ = false;
    changed_.notify_all();
  }
}

}  // namespace marrowfin
