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
