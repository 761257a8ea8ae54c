// The worker pool's first use starts every thread the pool will have: once
// the first parallel call returns, no later call starts another, so a process
// that execs right after it has no thread being started that could fail. The
// two threads more that it starts to see the room left for the program have
// ended by then.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/util/parallel.hpp"
#include "core/util/usable_cpus.hpp"
#include "thread_count.hpp"

using namespace marrowfin;
using marrowfin_test::threads_in_process;

namespace {

// Exit status 0 when the pool of `threads` had its first call return within
// the time given with every worker started, and later calls, big ones among
// them, started no thread; else the number of the first check failed.
[[noreturn]] void first_call_starts_every_worker(size_t threads) {
  set_worker_pool_settings(PoolSettings{threads});
  const size_t before = threads_in_process();
  const auto start = std::chrono::steady_clock::now();
  parallel_for_index(2, [](size_t) {});
  const auto took = std::chrono::steady_clock::now() - start;
  const size_t after_first = threads_in_process();
  for (int round = 0; round < 30; ++round) {
    parallel_for_index(20000, [](size_t i) {
      volatile size_t sink = 0;
      for (size_t k = 0; k < 200; ++k) sink = sink + i * k;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const size_t later = threads_in_process();

  // The pool has no more threads than the CPUs this process may keep busy:
  // the workers are those beside the calling thread.
  const size_t workers = std::min(threads, usable_cpus()) - 1;
  if (after_first != before + workers) std::_Exit(1);
  if (later != after_first) std::_Exit(2);
  if (took > std::chrono::milliseconds(500)) std::_Exit(3);
  if (worker_pool_size() != workers + 1) std::_Exit(4);
  std::_Exit(0);
}

// The same when two threads other than the main one make the first use at
// once: one creates the pool while the other waits for it.
[[noreturn]] void first_calls_from_two_threads_start_every_worker() {
  set_worker_pool_settings(PoolSettings{4});
  const size_t expected = threads_in_process() + 2 + std::min<size_t>(4, usable_cpus()) - 1;
  std::atomic<int> started{0}, counted{0};
  std::atomic<size_t> items{0}, wrong_counts{0};
  auto first_call = [&] {
    ++started;
    while (started.load() < 2) {
    }
    parallel_for_index(100, [&](size_t) { ++items; });
    if (threads_in_process() != expected) ++wrong_counts;
    ++counted;
    while (counted.load() < 2) {  // both threads stay until both have counted
    }
  };
  std::thread a(first_call), b(first_call);
  a.join();
  b.join();
  const size_t after_first = threads_in_process();
  parallel_for_index(20000, [&](size_t) { ++items; });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (items.load() != 20200) std::_Exit(1);
  if (wrong_counts.load() != 0) std::_Exit(2);
  if (threads_in_process() != after_first) std::_Exit(3);
  std::_Exit(0);
}

// Exit status 0 when a pool of the calling thread alone runs every helper,
// nested calls and exceptions included, on that thread.
[[noreturn]] void a_pool_without_workers_works() {
  set_worker_pool_settings(PoolSettings{1});
  const size_t before = threads_in_process();
  const auto me = std::this_thread::get_id();
  std::atomic<size_t> items{0}, elsewhere{0};
  auto item = [&] {
    ++items;
    if (std::this_thread::get_id() != me) ++elsewhere;
  };
  parallel_for_index(100, [&](size_t) { parallel_for_index(10, [&](size_t) { item(); }); });
  run_beside([&] { parallel_for_index(10, [&](size_t) { item(); }); }, [&] { item(); });
  parallel_for_index_with_scratch<int>(50, [&](size_t, int& uses) {
    if (uses++ == 0) item();
  });
  if (items.load() != 1000 + 11 + 1 || elsewhere.load() != 0) std::_Exit(1);
  try {
    parallel_for_index(10, [](size_t i) {
      if (i == 5) throw std::runtime_error("item 5");
    });
    std::_Exit(2);
  } catch (const std::runtime_error&) {
  }
  if (worker_pool_size() != 1 || threads_in_process() != before) std::_Exit(3);
  std::_Exit(0);
}

class WorkerPoolStart : public ::testing::TestWithParam<size_t> {};

TEST_P(WorkerPoolStart, TheFirstParallelCallLeavesNoThreadToStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the statement runs in a fresh process
  EXPECT_EXIT(first_call_starts_every_worker(GetParam()), ::testing::ExitedWithCode(0), "");
}

// No worker, one, three, and more asked for than there are CPUs.
INSTANTIATE_TEST_SUITE_P(Sizes, WorkerPoolStart,
                         ::testing::Values(size_t{1}, size_t{2}, size_t{4},
                                           size_t{2 * std::thread::hardware_concurrency() + 1}));

TEST(WorkerPoolStart, APoolWithoutWorkersWorks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_pool_without_workers_works(), ::testing::ExitedWithCode(0), "");
}

TEST(WorkerPoolStart, TwoFirstCallsAtOnceLeaveNoThreadToStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_calls_from_two_threads_start_every_worker(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
