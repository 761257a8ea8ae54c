#include "core/pod5/writer/background_job.hpp"

#include <new>

namespace marrowfin {

BackgroundJob::~BackgroundJob() {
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

void BackgroundJob::start(std::function<Status()> job) {
  {
    std::lock_guard lock(mutex_);
    job_ = std::move(job);
    busy_ = true;
    result_.reset();
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  changed_.notify_all();
}

Status BackgroundJob::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !busy_; });
  Status out = result_.value_or(ok());
  result_.reset();
  return out;
}

void BackgroundJob::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return quit_ || (busy_ && job_); });
    if (quit_) return;
    auto job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    Status r = ok();
    try {
      r = job();
    } catch (const std::bad_alloc&) {
      r = fail(err::Io{IoError::made(IoError::Kind::Other, "out of memory")});
    }
    job = nullptr;  // release what the job held before reporting
    lock.lock();
    result_ = std::move(r);
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace marrowfin
