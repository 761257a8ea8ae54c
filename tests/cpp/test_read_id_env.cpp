/*
 * Checks the parsing of read ids and of settings given as text. Ids are accepted in several
 * spellings but print in one, and a refusal quotes the input. Boolean settings fall back to false,
 * while unsigned ones return no value, so that an explicit 0 stays distinct from unset.
 */
#include <gtest/gtest.h>

#include "core/util/env.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

using namespace marrowfin;

TEST(ReadId, AcceptedFormsParseToOneId) {
  const char* forms[] = {
      "01234567-89AB-CDEF-0123-456789ABCDEF",
      "01234567-89ab-cdef-0123-456789abcdef",
      "0123456789abcdef0123456789ABCDEF",
      "{01234567-89ab-cdef-0123-456789abcdef}",
      "URN:UUID:01234567-89ab-cdef-0123-456789abcdef",
  };
  for (const char* f : forms) {
    auto id = parse_read_id(f);
    ASSERT_TRUE(id) << f;
    // Braces, the URN prefix, missing hyphens and upper case are all lost on output, so equal ids
    // print alike.
    EXPECT_EQ(id->to_string(), "01234567-89ab-cdef-0123-456789abcdef") << f;
  }
}

TEST(ReadId, RejectsMalformedTextQuotingTheInput) {
  const char* bad[] = {
      "01234567-89ab-cdef-0123-456789abcdef0",   // 37 characters
      "0123456-789ab-cdef-0123-456789abcdef",    // hyphen moved
      "{01234567-89ab-cdef-0123-456789abcdef]",  // wrong closing brace
      "",
      "urn:uuid:01234567-89ab-cdef-0123-456789abcdeg",
      "x",
  };
  for (const char* b : bad) {
    auto id = parse_read_id(b);
    ASSERT_FALSE(id) << b;
    ASSERT_TRUE(id.error().is<err::InvalidUuid>());
    // The input is quoted exactly as given, even when it is empty.
    EXPECT_EQ(id.error().message(), std::string("Invalid UUID: Invalid format: '") + b + "'");
  }
}

TEST(ReadId, OrdersByBytes) {
  auto a = *parse_read_id("00000000-0000-0000-0000-0000000000ff");
  auto b = *parse_read_id("00000000-0000-0000-0000-000000000100");
  auto c = *parse_read_id("ff000000-0000-0000-0000-000000000000");
  // Byte 14 decides, 0x00 against 0x01, before the 0xff in byte 15 is looked at; an order that
  // began at the last byte would put a after b.
  EXPECT_LT(a, b);
  // Holds only if bytes compare as unsigned; as a signed value 0xff would sort below 0x00.
  EXPECT_LT(b, c);
}

TEST(Settings, BooleanValues) {
  struct Case {
    std::optional<std::string_view> value;
    bool expected;
  };
  Case cases[] = {
      {std::nullopt, false}, {" TRUE ", true},           {"1", true}, {"on", true},
      {"Yes", true},         {"\t\xC2\xA0true\n", true},  // Unicode white space around the word
      {"2", false},          {"enable", false},          {"", false}, {"off", false},
      {"\xFF", false},
  };
  // Letter case and surrounding white space are ignored; text that is not a known word, including
  // invalid UTF-8, gives false and no error.
  for (auto& c : cases)
    EXPECT_EQ(parse_bool_setting(c.value), c.expected) << (c.value ? *c.value : "<unset>");
}

TEST(Settings, UnsignedValues) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<uint64_t> expected;
  };
  // Only the ASCII digits 0-9: a sign, white space of any kind, another
  // script's digits or an empty value count as unset.
  Case cases[] = {
      {"100", 100},
      {"007", 7},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"+100", std::nullopt},
      {"+2", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {" 7 ", std::nullopt},
      {"\t4", std::nullopt},
      {"4\n", std::nullopt},
      {"\xC2\xA0" "4", std::nullopt},  // no-break space
      {"\xD9\xA3", std::nullopt},   // ARABIC-INDIC DIGIT THREE
      {"\xEF\xBC\x93", std::nullopt},  // FULLWIDTH DIGIT THREE
      {"1e3", std::nullopt},
      {"4k", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"2.0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"  ", std::nullopt},
      {"\xFF", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // UINT64_MAX is the last value accepted; one more is unset, not wrapped or clamped. The no-break
  // space row is split into two literals because the 4 would otherwise join the hex escape.
  for (auto& c : cases) EXPECT_EQ(parse_u64_setting(c.value), c.expected) << (c.value ? *c.value : "<unset>");
}
