// Jobs run in order on a thread of their own, so a producer can prepare the
// next piece of output while earlier ones are written; when that thread
// cannot be started, each job runs on the thread that queues it. The queue
// is bounded by the weight (bytes) of the jobs waiting; after a failure the
// remaining jobs are dropped and the first failure is kept.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/util/result.hpp"

namespace marrowfin {

class BackgroundJobs {
 public:
  // `prepare` makes every process-wide object that the jobs use and that is
  // otherwise made on first use (statics of the library and of Arrow): the
  // first queue to start its thread runs it, before the process's exit is
  // told to wait for running jobs, so those objects outlive that wait. The
  // library has one kind of job, so one preparation serves every queue.
  BackgroundJobs(size_t max_weight, void (*prepare)()) : max_weight_(max_weight), prepare_(prepare) {}
  ~BackgroundJobs();  // waits for every queued job
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // Queues `job` (starting the thread on first use), first waiting while the
  // jobs already queued weigh more than the limit; runs it before returning
  // when the thread could not be started.
  void push(std::function<Status()> job, size_t weight);
  // The first failure so far, without waiting.
  std::optional<Pod5Error> failure();
  // Waits until every queued job has run; the first failure, if any.
  Status wait();

 private:
  void run();
  // Runs the first queued job, unlocking `lock` (of mutex_) meanwhile.
  void run_first(std::unique_lock<std::mutex>& lock);

  const size_t max_weight_;
  void (*const prepare_)();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::function<Status()>, size_t>> queue_;
  size_t weight_ = 0;  // of the queued and the running jobs
  bool running_ = false;
  bool quit_ = false;
  bool on_caller_ = false;  // no thread could be started: jobs run in push
  std::optional<Pod5Error> failure_;
  std::thread thread_;
};

}  // namespace marrowfin
