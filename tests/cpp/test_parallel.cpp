#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/util/once.hpp"
#include "core/util/parallel.hpp"

using namespace marrowfin;

// Every item runs, each writes its own slot, and the reported error is that
// of the lowest failing index whichever task failed first.
TEST(Parallel, ForEachInOrderReportsTheLowestFailingIndex) {
  constexpr size_t n = 2000;
  std::vector<int> out(n, -1);
  std::atomic<size_t> ran{0};
  auto r = parallel_for_each_in_order<std::string>(n, [&](size_t i) -> std::expected<void, std::string> {
    ++ran;
    out[i] = static_cast<int>(i);
    if (i % 700 == 699) return std::unexpected("item " + std::to_string(i));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "item 699");
  EXPECT_EQ(ran.load(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], static_cast<int>(i));

  EXPECT_TRUE((parallel_for_each_in_order<std::string>(0, [](size_t) -> std::expected<void, std::string> {
    return std::unexpected("never");
  })));
}

namespace {

// Counts how often each of `n` items ran.
struct RunCounts {
  explicit RunCounts(size_t n) : counts(n) {}
  std::vector<std::atomic<int>> counts;
  void ran(size_t i) { counts[i].fetch_add(1, std::memory_order_relaxed); }
  bool each_once() const {
    for (const auto& c : counts)
      if (c.load() != 1) return false;
    return true;
  }
};

// Work enough that items overlap on several threads.
size_t busy(size_t i) {
  volatile size_t sink = 0;
  for (size_t k = 0; k < 300; ++k) sink = sink + i * k;
  return sink;
}

}  // namespace

// A million tiny items and a handful of uneven ones each run exactly once.
TEST(Parallel, EveryItemRunsOnce) {
  for (size_t n : {size_t{2}, size_t{3}, size_t{17}, size_t{1000}, size_t{1'000'000}}) {
    RunCounts runs(n);
    parallel_for_index(n, [&](size_t i) { runs.ran(i); });
    EXPECT_TRUE(runs.each_once()) << n;
  }
  RunCounts uneven(64);
  parallel_for_index(64, [&](size_t i) {
    if (i < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uneven.ran(i);
  });
  EXPECT_TRUE(uneven.each_once());
}

// Items that make parallel calls of their own, three levels deep, from
// several threads at once: none deadlocks and each item runs once.
TEST(Parallel, NestedCallsFinish) {
  constexpr size_t outer = 40, middle = 30, inner = 50;
  auto nested = [&](RunCounts& runs) {
    parallel_for_index(outer, [&](size_t a) {
      parallel_for_index(middle, [&](size_t b) {
        parallel_for_index(inner, [&](size_t c) {
          busy(c);
          runs.ran((a * middle + b) * inner + c);
        });
      });
    });
  };
  RunCounts alone(outer * middle * inner);
  nested(alone);
  EXPECT_TRUE(alone.each_once());

  std::vector<std::unique_ptr<RunCounts>> runs;
  for (int t = 0; t < 4; ++t) runs.push_back(std::make_unique<RunCounts>(outer * middle * inner));
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) callers.emplace_back([&, t] { nested(*runs[t]); });
  for (auto& c : callers) c.join();
  for (auto& r : runs) EXPECT_TRUE(r->each_once());
}

// A compute-once cell that items fill and whose fill fans out over the pool:
// items waiting for the fill, and the filling thread waiting for its own
// items, never wait on each other.
TEST(Parallel, ComputeOnceFilledInsideItemsWhoseFillFansOut) {
  for (int round = 0; round < 20; ++round) {
    ComputeOnce<size_t> cell;
    std::atomic<int> fills{0};
    std::atomic<size_t> wrong{0};
    parallel_for_index(200, [&](size_t i) {
      busy(i);
      const size_t v = cell.get([&] {
        ++fills;
        std::atomic<size_t> sum{0};
        parallel_for_index(5000, [&](size_t k) {
          busy(k);
          sum += k;
        });
        return sum.load();
      });
      if (v != 5000 * 4999 / 2) ++wrong;
    });
    EXPECT_EQ(fills.load(), 1);
    EXPECT_EQ(wrong.load(), 0u);
  }
}

// run_beside's task fans out while `alongside` makes calls of its own; both
// finish, and an exception of either reaches the caller.
TEST(Parallel, RunBesideWithTasksThatFanOut) {
  for (int round = 0; round < 50; ++round) {
    RunCounts task_items(3000), alongside_items(500);
    run_beside([&] { parallel_for_index(3000, [&](size_t i) {
                                   busy(i);
                                   task_items.ran(i);
                                 }); },
               [&] { parallel_for_index(500, [&](size_t i) { alongside_items.ran(i); }); });
    ASSERT_TRUE(task_items.each_once());
    ASSERT_TRUE(alongside_items.each_once());
  }
  bool task_ran = false;
  EXPECT_THROW(run_beside([&] { task_ran = true; }, [] { throw std::runtime_error("alongside"); }),
               std::runtime_error);
  EXPECT_TRUE(task_ran);
  EXPECT_THROW(run_beside([] { throw std::out_of_range("task"); }, [] {}), std::out_of_range);
}

// An exception thrown by an item, or by an item of a nested call, reaches
// the caller as itself; the pool goes on working.
TEST(Parallel, ExceptionsReachTheCaller) {
  EXPECT_THROW(parallel_for_index(100000, [](size_t i) {
                 if (i == 77777) throw std::bad_alloc();
               }),
               std::bad_alloc);
  EXPECT_THROW(parallel_for_index(64, [](size_t) {
                 parallel_for_index(64, [](size_t j) {
                   if (j == 63) throw std::length_error("nested");
                 });
               }),
               std::length_error);
  EXPECT_THROW(parallel_for_index_with_scratch<std::string>(
                   1000, [](size_t i, std::string&) { if (i == 999) throw std::invalid_argument("last"); }),
               std::invalid_argument);
  RunCounts after(10000);
  parallel_for_index(10000, [&](size_t i) { after.ran(i); });
  EXPECT_TRUE(after.each_once());
}

// One scratch per thread taking part, made on its first item, used by that
// thread alone for the call, and no more scratches than threads.
TEST(Parallel, ScratchPerThread) {
  struct Scratch {
    std::thread::id owner = std::this_thread::get_id();
    size_t uses = 0;
  };
  std::mutex mutex;
  std::vector<const Scratch*> seen;
  std::atomic<size_t> foreign{0};
  parallel_for_index_with_scratch<Scratch>(20000, [&](size_t i, Scratch& s) {
    busy(i);
    if (s.owner != std::this_thread::get_id()) ++foreign;
    if (s.uses++ == 0) {
      std::lock_guard lock(mutex);
      seen.push_back(&s);
    }
  });
  EXPECT_EQ(foreign.load(), 0u);
  EXPECT_GE(seen.size(), 1u);
  EXPECT_LE(seen.size(), worker_pool_size());
}

// Results in input order whichever thread made them; the stop flag stops the
// later items after a failure.
TEST(Parallel, ResultsInInputOrder) {
  auto all = parallel_map_all<size_t>(100000, [](size_t i) -> Result<size_t> { return i * 3; });
  ASSERT_EQ(all.size(), 100000u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(*all[i], i * 3);
  auto ordered = parallel_map_stop_on_error<size_t>(50000, [](size_t i) -> Result<size_t> { return i + 1; });
  ASSERT_TRUE(ordered);
  for (size_t i = 0; i < ordered->size(); ++i) ASSERT_EQ((*ordered)[i], i + 1);
  std::atomic<size_t> ran{0};
  auto stopped = parallel_map_stop_on_error<size_t>(1'000'000, [&](size_t i) -> Result<size_t> {
    ++ran;
    if (i == 10) return fail(err::InvalidState{"item 10"});
    return i;
  });
  ASSERT_FALSE(stopped);
  EXPECT_LT(ran.load(), 1'000'000u);
}

namespace {
struct TestContext : CallContext {};
}  // namespace

// Every item of a fan-out, on whichever thread it runs, has the context the
// caller had bound; one made without a context has none, also on a thread
// that runs it while another call's context is bound there.
TEST(Parallel, ItemsHaveTheCallersContext) {
  TestContext outer, inner;
  constexpr size_t n = 512;
  std::vector<const CallContext*> seen(n), nested(n * 4);
  {
    CallContextBinding bound(&outer);
    parallel_for_index(n, [&](size_t i) {
      seen[i] = bound_call_context();
      if (i % 128 != 0) return;
      // A nested fan-out bound to another context, and one bound to none.
      CallContextBinding rebound(i % 256 == 0 ? &inner : nullptr);
      parallel_for_index(4, [&, i](size_t k) { nested[i * 4 + k] = bound_call_context(); });
    });
    EXPECT_EQ(bound_call_context(), &outer);
    const CallContext* beside = nullptr;
    run_beside([&] { beside = bound_call_context(); }, [] {});
    EXPECT_EQ(beside, &outer);
  }
  EXPECT_EQ(bound_call_context(), nullptr);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], &outer) << i;
  for (size_t i = 0; i < n; i += 128)
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(nested[i * 4 + k], i % 256 == 0 ? &inner : nullptr) << i;
  std::vector<const CallContext*> none(n, &outer);
  parallel_for_index(n, [&](size_t i) { none[i] = bound_call_context(); });
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(none[i], nullptr) << i;
}
