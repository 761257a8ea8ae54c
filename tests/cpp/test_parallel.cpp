#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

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
