/*
 * Checks Footer::parse, Footer::build and find on containers assembled in memory. Footer bytes
 * come either from Footer::build or from hand-written tables, container() wraps them in the
 * signatures, markers and length that the parser walks through, and parse() runs on the result.
 * The hand-written tables allow damage at chosen positions, so each check in the parser can be
 * reached with the earlier ones satisfied. Expected messages are compared in full, which also
 * fixes the order of the checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/pod5/footer.hpp"

using namespace marrowfin;

namespace {

// Copies raw memory, so integers land in host byte order; the tables built here are valid
// FlatBuffers only on a little-endian host.
void append(std::vector<uint8_t>& out, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}

// A minimal container: signature, marker, FOOTER magic, footer, length,
// marker, signature (the embedded tables are not looked at by the parser).
std::vector<uint8_t> container(const std::vector<uint8_t>& footer, std::optional<uint64_t> stored_len = {}) {
  // The framing adds 64 bytes: the footer starts at 32 and ends 32 bytes before the end of the
  // file.
  std::vector<uint8_t> f;
  uint8_t marker[16];
  std::memset(marker, 0xAB, 16);
  append(f, kPod5Signature.data(), 8);
  append(f, marker, 16);
  append(f, kFooterMagic.data(), 8);
  append(f, footer.data(), footer.size());
  // A test can pass stored_len to claim a length that differs from the bytes really written.
  uint64_t len = stored_len.value_or(footer.size());
  append(f, &len, 8);
  append(f, marker, 16);
  append(f, kPod5Signature.data(), 8);
  return f;
}

Result<Footer> parse(const std::vector<uint8_t>& f) { return Footer::parse(f.data(), f.size()); }

// A parse that succeeds yields "<ok>", so an unexpected success shows up as a text mismatch
// instead of a call to error() on a value.
std::string footer_error(const Result<Footer>& r) {
  if (r) return "<ok>";
  return r.error().message();
}

// A hand-made footer: root table with a vtable of `vt` bytes and no fields.
std::vector<uint8_t> empty_table_footer(uint16_t vt_size) {
  std::vector<uint8_t> b;
  uint32_t root = 4 + vt_size;
  append(b, &root, 4);
  // A vtable opens with its own size and then the table's size, here 4 because the table holds
  // nothing but its offset back to the vtable. Any further slots are written as zero, meaning
  // absent. With vt_size 4 the root is 8, the vtable lies at 4 and the footer is 12 bytes long.
  uint16_t vt[2] = {vt_size, 4};
  append(b, vt, 4);
  for (uint16_t i = 4; i < vt_size; i += 2) {
    uint16_t zero = 0;
    append(b, &zero, 2);
  }
  int32_t back = static_cast<int32_t>(vt_size);  // vtable lies vt_size bytes before the table
  append(b, &back, 4);
  return b;
}

}  // namespace

TEST(Footer, BuildThenParseRoundTrips) {
  ReadId id = *parse_read_id("0123456789abcdef0123456789abcdef");
  std::vector<EmbeddedFile> entries = {{24, 1000, ContentType::SignalTable},
                                       {1040, 500, ContentType::RunInfoTable},
                                       {0, 77, ContentType::ReadsTable}};
  // The container is a temporary that dies with this statement, so the strings checked below must
  // not point into its bytes.
  auto f = parse(container(Footer::build(id, "marrowfin-test", entries)));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->file_identifier, "01234567-89ab-cdef-0123-456789abcdef");
  EXPECT_EQ(f->software, "marrowfin-test");
  EXPECT_EQ(f->pod5_version, "0.3.44");
  ASSERT_EQ(f->contents.size(), 3u);
  EXPECT_EQ(f->contents[0].offset, 24u);
  EXPECT_EQ(f->contents[2].offset, 0u);  // omitted default reads back as 0
  EXPECT_EQ(f->contents[2].length, 77u);
  EXPECT_EQ(f->contents[2].content_type, ContentType::ReadsTable);
  EXPECT_EQ(f->find(ContentType::RunInfoTable)->length, 500u);
  EXPECT_EQ(f->find(ContentType::ReadIdIndex), nullptr);
}

TEST(Footer, SizeAndTrailerChecksInOrder) {
  // The leading signature is right, so only the size can be at fault. One byte more, below, gets
  // past the size check and fails on the zeroed trailing signature.
  std::vector<uint8_t> tiny(43, 0);
  std::memcpy(tiny.data(), kPod5Signature.data(), 8);
  EXPECT_EQ(footer_error(parse(tiny)), "Invalid footer: File too small");

  std::vector<uint8_t> f44(44, 0);
  std::memcpy(f44.data(), kPod5Signature.data(), 8);
  auto r = parse(f44);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::SignatureMismatch>());

  auto good = container(empty_table_footer(4));
  // Footer length N-40 puts the magic over the leading signature.
  auto at_start = container(empty_table_footer(4), good.size() - 40);
  EXPECT_EQ(footer_error(parse(at_start)), "Invalid footer: Missing FOOTER magic");
  // The file has 76 bytes, so a length of 37 puts the footer at 76 - 32 - 37 = 7 and its 8-byte
  // magic would begin at -1. The larger values must not wrap around into a position that looks
  // valid.
  for (uint64_t L : {good.size() - 39, good.size(), uint64_t{UINT64_MAX}}) {
    auto bad = container(empty_table_footer(4), L);
    auto res = parse(bad);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is<err::InvalidFooter>()) << L;
  }
}

// The vtable has no slots, so each field is absent: strings read as empty and the list has no
// entries, but the version falls back to "1.0.0".
TEST(Footer, VtableOfFourBytesGivesDefaults) {
  auto f = parse(container(empty_table_footer(4)));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->file_identifier, "");
  EXPECT_EQ(f->software, "");
  EXPECT_EQ(f->pod5_version, "1.0.0");
  EXPECT_TRUE(f->contents.empty());
}

TEST(Footer, MalformedFooterBytes) {
  struct Case {
    std::vector<uint8_t> footer;
    const char* message;
  };
  auto with_root = [](uint32_t root, size_t len) {
    std::vector<uint8_t> b(len, 0);
    std::memcpy(b.data(), &root, 4);
    return b;
  };
  // Three bytes cannot hold the 4-byte root offset; a root of 8 is already the end of 8 bytes; a
  // root of 6 is inside, but its 4-byte vtable offset would end at 10.
  std::vector<Case> cases = {
      {{1, 0, 0}, "Invalid footer: Footer too small"},
      {with_root(8, 8), "Invalid footer: Invalid root offset"},
      {with_root(6, 8), "Invalid footer: Table out of bounds"},
  };
  {
    auto b = with_root(4, 8);
    // The offset is subtracted from the table's position: 4 - 100 is negative, while the -2 in the
    // next case gives 4 + 2 = 6.
    int32_t s = 100;  // vtable before the start of the footer
    std::memcpy(b.data() + 4, &s, 4);
    cases.push_back({b, "Invalid footer: Invalid vtable offset"});
  }
  {
    auto b = with_root(4, 8);
    int32_t s = -2;  // vtable at 6, needs 4 bytes
    std::memcpy(b.data() + 4, &s, 4);
    cases.push_back({b, "Invalid footer: Invalid vtable"});
  }
  for (auto& c : cases) EXPECT_EQ(footer_error(parse(container(c.footer))), c.message);
}

TEST(Footer, VtableDeclaringMoreSlotsThanFitIsRejected) {
  auto b = empty_table_footer(4);
  // Overwrites the vtable's size word: from position 4 it now claims to reach 204 in a 12-byte
  // footer.
  uint16_t huge = 200;
  std::memcpy(b.data() + 4, &huge, 2);
  auto r = parse(container(b));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::InvalidFooter>());
}

namespace {

// A hand-made footer with one entry of the given format and content type:
// [0] root offset, [4] root vtable, [16] root table, [24] vector,
// [32] entry vtable, [44] entry table.
std::vector<uint8_t> footer_with_entry(int16_t format, int16_t content) {
  std::vector<uint8_t> b;
  auto put32 = [&](uint32_t v) { append(b, &v, 4); };
  auto put16 = [&](uint16_t v) { append(b, &v, 2); };
  put32(16);
  // Root vtable: 12 bytes with four slots. The first three are absent and the last places the
  // contents field 4 bytes into the table, at 20.
  put16(12);
  put16(8);
  put16(0);
  put16(0);
  put16(0);
  put16(4);
  put32(12);  // root table -> vtable at 4
  put32(4);   // contents -> vector at 24
  put32(1);   // one entry
  put32(16);  // entry table at 28 + 16 = 44
  // Entry vtable: the first two slots are absent, format is at 4 and content type at 6 within the
  // table, so at 48 and 50 in the footer. Changing any size here shifts the offsets written above.
  put16(12);
  put16(8);
  put16(0);
  put16(0);
  put16(4);
  put16(6);
  put32(12);  // entry table -> vtable at 32
  append(b, &format, 2);
  append(b, &content, 2);
  return b;
}

}  // namespace

TEST(Footer, EntryFormatAndContentTypeChecks) {
  struct Case {
    int16_t format, content;
    const char* message;
  };
  // A null message means the parse must succeed. In the last row both values are bad and the
  // format is the one reported, so it is checked before the content type.
  Case cases[] = {
      {0, 2, nullptr},
      {0, 3, nullptr},
      {0, 4, nullptr},
      {0, 5, "Invalid footer: Unknown content type: 5"},
      {0, -1, "Invalid footer: Unknown content type: -1"},
      {1, 9, "Invalid footer: Unknown format: 1"},
  };
  for (auto& c : cases) {
    auto r = parse(container(footer_with_entry(c.format, c.content)));
    if (c.message) {
      EXPECT_EQ(footer_error(r), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->contents.size(), 1u);
      EXPECT_EQ(static_cast<int>(r->contents[0].content_type), c.content);
    }
  }
}

// Duplicate content types are accepted by the parser, and find returns the earliest entry in
// stored order.
TEST(Footer, TwoSignalEntriesLookupUsesTheFirst) {
  ReadId id{};
  auto f = parse(container(
      Footer::build(id, "", {{24, 10, ContentType::SignalTable}, {99, 20, ContentType::SignalTable}})));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->find(ContentType::SignalTable)->offset, 24u);
}

TEST(Footer, InvalidUtf8InStringIsDescribed) {
  ReadId id{};
  auto bytes = Footer::build(id, "abc", {});
  // Corrupt the software text in place.
  auto it = std::search(bytes.begin(), bytes.end(), std::begin("abc"), std::begin("abc") + 3);
  ASSERT_NE(it, bytes.end());
  *(it + 1) = 0xFF;
  // 0xFF can never occur in UTF-8, and the "a" before it is valid, hence one bad byte at index 1.
  // Overwriting in place keeps the string's length and all offsets intact, so nothing else can
  // fail first.
  EXPECT_EQ(footer_error(parse(container(bytes))),
            "Invalid footer: Invalid UTF-8 in string: invalid utf-8 sequence of 1 bytes from index 1");
}
