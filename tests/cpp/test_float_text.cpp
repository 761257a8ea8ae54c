/*
 * Pins down which texts parse_f32 turns into a float and which it refuses. Accepted texts are
 * compared with exact values, refused ones with the exact error message. Out-of-range magnitudes
 * are results, infinity or zero, not errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/util/float_text.hpp"

namespace marrowfin {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(ParseF32, AcceptedForms) {
  struct Case {
    const char* text;
    float value;
  };
  // The two longest integers sit around the rounding limit: the first is one below the midpoint
  // between the largest float and 2^128, so it rounds down; the second is 2^128 itself.
  const Case cases[] = {
      {"1", 1.0f},         {"+1.5", 1.5f},       {"-2", -2.0f},         {".5", 0.5f},
      {"5.", 5.0f},        {"1e3", 1000.0f},     {"1E+3", 1000.0f},     {"2.5e-1", 0.25f},
      {"inf", kInf},       {"-Infinity", -kInf}, {"+INF", kInf},        {"0.1", 0.1f},
      {"1e-40", 1e-40f},   {"1e39", kInf},       {"-1e39", -kInf},      {"1e-50", 0.0f},
      {"1e99999999999999999999", kInf},          {"0e99999999999999999999", 0.0f},
      {"0.000000000000000000000000000000000000000000000000001e60", 1e9f},
      {"340282356779733661637539395458142568447", std::numeric_limits<float>::max()},
      {"340282366920938463463374607431768211456", kInf},
  };
  for (const Case& c : cases) {
    auto r = parse_f32(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // Signs need signbit because -0.0 == 0.0, and NaN needs isnan because it equals nothing.
  EXPECT_TRUE(std::signbit(*parse_f32("-1e-50")));
  EXPECT_TRUE(std::signbit(*parse_f32("-0")));
  EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
  EXPECT_TRUE(std::signbit(*parse_f32("-nan")));
}

TEST(ParseF32, RefusedForms) {
  EXPECT_EQ(parse_f32("").error(), "empty field");
  for (const char* text : {" 1", "1 ", "1e", "1e+", ".", "+", "-", "0x10", "nan(1)", "1.2.3", "1,5", "e5",
                           "infinit", "--1", "1f", "\t1"}) {
    auto r = parse_f32(text);
    ASSERT_FALSE(r) << text << " -> " << *r;
    EXPECT_EQ(r.error(), "not a decimal number") << text;
  }
}

}  // namespace
}  // namespace marrowfin
