// One job at a time on a thread of its own: lets a producer prepare the next
// piece of work while the previous one is written out.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/util/result.hpp"

namespace marrowfin {

class BackgroundJob {
 public:
  BackgroundJob() = default;
  ~BackgroundJob();  // waits for the running job
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  // Starts `job` on the background thread (started on first use). A job must
  // not be running: call wait() first.
  void start(std::function<Status()> job);
  // Waits for the running job, if any, and returns its result (success when
  // there was none).
  Status wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<Status()> job_;
  std::optional<Status> result_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace marrowfin
