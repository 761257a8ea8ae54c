// Under a limit on threads (RLIMIT_NPROC of a user that runs nothing else),
// the room for threads is counted right, counted again at once, and the
// library's threads take only that room: the worker pool has the threads
// that could start less two left to the program, and a Writer's output jobs run on the calling thread
// when their thread cannot start. Root is exempt from the limit: each case
// runs in a fresh process that switches to another user first.
#include <gtest/gtest.h>

#include <grp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/pod5/writer/background_job.hpp"
#include "core/util/parallel.hpp"
#include "core/util/thread_room.hpp"
#include "core/util/usable_cpus.hpp"
#include "thread_count.hpp"

using namespace marrowfin;
using marrowfin_test::threads_in_process;

namespace {

// Becomes a user of its own allowed `threads` threads in all; exits 99 when
// it cannot.
void limit_threads_to(rlim_t threads) {
  const uid_t user = 3'000'000 + static_cast<uid_t>(::getpid() % 1'000'000);
  if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) std::_Exit(99);
  const rlimit limit{threads, threads};
  if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(99);
}

std::atomic<bool> g_let_go{false};

void* idle(void*) {
  while (!g_let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

// Exit 0 when, with room for `room` threads beside this one, the room is
// counted as `room` each time, however soon after the last count, and that
// many threads do start right after a count.
[[noreturn]] void counts_the_room(size_t room) {
  limit_threads_to(room + threads_in_process());
  for (int round = 0; round < 200; ++round)
    if (startable_threads(room + 3) != room) std::_Exit(1);
  if (startable_threads(room + 3) != room) std::_Exit(2);
  std::vector<pthread_t> started(room);
  for (pthread_t& t : started)
    if (::pthread_create(&t, nullptr, &idle, nullptr) != 0) std::_Exit(3);
  pthread_t one_more;
  if (::pthread_create(&one_more, nullptr, &idle, nullptr) == 0) std::_Exit(4);
  g_let_go.store(true);
  for (pthread_t t : started) ::pthread_join(t, nullptr);
  std::_Exit(0);
}

// Exit 0 when the pool, asked for `threads`, has the threads that the room
// holds beside the calling one, less two for the program's own where the
// room is short, parallel work on it is complete, and two threads of the
// program's start afterwards.
[[noreturn]] void the_pool_takes_the_room(size_t room, size_t threads) {
  const size_t before = threads_in_process();
  limit_threads_to(room + before);
  set_worker_pool_settings(PoolSettings{threads});
  std::atomic<size_t> sum{0};
  parallel_for_index(10000, [&](size_t i) { sum += i; });
  if (sum.load() != 10000 * 9999 / 2) std::_Exit(1);
  const size_t wanted = std::min(threads, usable_cpus()) - 1;
  const size_t workers = room >= wanted + 2 ? wanted : room - std::min<size_t>(room, 2);
  if (worker_pool_size() != workers + 1) std::_Exit(2);
  if (threads_in_process() != before + workers) std::_Exit(3);
  if (room >= 2 && startable_threads(2) != 2) std::_Exit(4);
  std::_Exit(0);
}

// Exit 0 when, no thread starting, each job runs within push on the calling
// thread, in order, and a failure stops the later jobs as on the thread.
[[noreturn]] void output_jobs_run_on_the_caller() {
  limit_threads_to(threads_in_process());
  std::vector<int> ran;
  {
    BackgroundJobs jobs(1, nullptr);
    const auto caller = std::this_thread::get_id();
    auto job = [&](int n, bool ok_) {
      return [&, n, ok_]() -> Status {
        if (std::this_thread::get_id() != caller) std::_Exit(1);
        ran.push_back(n);
        if (!ok_) return fail(err::Io{IoError::made(IoError::Kind::Other, "disk full")});
        return ok();
      };
    };
    jobs.push(job(1, true), 100);  // weighs more than the limit: must not wait
    if (ran != std::vector<int>{1}) std::_Exit(2);
    jobs.push(job(2, true), 0);
    if (!jobs.wait()) std::_Exit(3);
    jobs.push(job(3, false), 0);
    jobs.push(job(4, true), 0);
    if (!jobs.failure() || jobs.wait()) std::_Exit(4);
  }
  if (ran != std::vector<int>{1, 2, 3}) std::_Exit(5);
  std::_Exit(0);
}

class ThreadRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the limit binds only a user that root can switch to";
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement runs in a fresh process
  }
};

TEST_F(ThreadRoom, CountedRightAndAtOnceAgain) {
  for (size_t room : {0, 1, 4})
    EXPECT_EXIT(counts_the_room(room), ::testing::ExitedWithCode(0), "") << room;
}

TEST_F(ThreadRoom, ThePoolHasTheThreadsThatCanStartLessTwo) {
  const size_t wanted = std::min<size_t>(8, usable_cpus()) - 1;
  for (size_t room : {size_t{0}, size_t{1}, size_t{2}, size_t{5}, wanted, wanted + 1, wanted + 2})
    EXPECT_EXIT(the_pool_takes_the_room(room, 8), ::testing::ExitedWithCode(0), "") << room;
}

TEST_F(ThreadRoom, OutputJobsRunOnTheCallingThread) {
  EXPECT_EXIT(output_jobs_run_on_the_caller(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
