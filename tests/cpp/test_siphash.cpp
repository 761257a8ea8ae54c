#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/util/siphash.hpp"

namespace marrowfin {
namespace {

// Expected values are CPython's bytes hash with hash randomisation off
// (SipHash-1-3, both keys zero) over the bytes 0, 1, ..., n-1.
TEST(SipHash13, MatchesZeroKeyReferenceAcrossBlockBoundaries) {
  struct Case {
    size_t length;
    uint64_t hash;
  };
  const Case cases[] = {
      {1, 7541581120933061747ull},  {7, 3389392686435873370ull},   {8, 16921169381604339434ull},
      {9, 8471974163824919394ull},  {15, 17514137373579004394ull}, {16, 9904005486622393783ull},
      {24, 3537676771234361146ull}, {31, 1627832755361535131ull},
  };
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13(0, 0, bytes.data(), c.length), c.hash) << "length " << c.length;
  }
}

TEST(SipHash13, KeysChangeTheHash) {
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_NE(siphash13(0, 0, data, 3), siphash13(1, 0, data, 3));
  EXPECT_NE(siphash13(0, 0, data, 3), siphash13(0, 1, data, 3));
}

}  // namespace
}  // namespace marrowfin
