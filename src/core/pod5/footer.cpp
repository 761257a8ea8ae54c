/*
 * Reads and writes the footer of a POD5 file. Parsing works back from the end of the file to find
 * the footer, then walks its FlatBuffers tables by hand, checking that each position fits before
 * loading from it. Building goes through the FlatBuffers library and returns only the footer's
 * bytes, without magic, length or signature. Parsing accepts several entries for one table;
 * repeated_table is the separate check for that.
 */
#include "core/pod5/footer.hpp"

#include <array>
#include <cstring>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>

#include "core/util/load_le.hpp"
#include "core/pod5/ipc/flatbuffer_view.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

std::unexpected<Pod5Error> footer_error(std::string text) {
  return std::unexpected(Pod5Error(err::InvalidFooter{std::move(text)}));
}

// The footer bytes B = [0, L) as a FlatView, with the footer's error texts.
struct FooterBytes {
  // Positions passed to these methods count from the footer's first byte, not the file's.
  FlatView view;
  const uint8_t* data;
  uint64_t len;

  FooterBytes(const uint8_t* bytes, uint64_t length) : view(bytes, length), data(bytes), len(length) {}

  bool fits(uint64_t pos, uint64_t width) const { return view.fits(pos, width); }

  // Resolves the vtable of the table at `table` (whose first four bytes the
  // caller has checked): the signed offset there points back or forward.
  Result<uint64_t> vtable_of(uint64_t table, const char* invalid_offset, const char* out_of_bounds) const {
    auto v = view.soffset_target(table);
    if (!v) return footer_error(invalid_offset);
    // A vtable starts with two 16-bit sizes, its own and the table's, so at least 4 bytes must be
    // there.
    if (!fits(*v, 4)) return footer_error(out_of_bounds);
    return *v;
  }

  // Slot i's field offset within the table (0 = absent).
  Result<uint16_t> slot(uint64_t vtable, unsigned i) const {
    auto field = view.field_offset(vtable, i);
    if (field) return *field;
    if (field.error() == FlatFault::VtableTooLong) {
      return footer_error("vtable runs past the end of the footer");
    }
    return footer_error("vtable slot runs past the end of the footer");
  }
};

// p is where the string's offset is stored, and the offset counts from p itself. With 12 stored at
// p = 20, the length is at 32 and the text starts at 36. The sums are 64-bit, so a large 32-bit
// offset fails the bounds check instead of wrapping.
Result<std::string> footer_string(const FooterBytes& b, uint64_t p) {
  if (!b.fits(p, 4)) return footer_error("String offset out of bounds");
  uint64_t q = p + load_le<uint32_t>(b.data + p);
  if (!b.fits(q, 4)) return footer_error("String data out of bounds");
  uint32_t n = load_le<uint32_t>(b.data + q);
  if (!b.fits(q + 4, n)) return footer_error("String content out of bounds");
  std::string_view text(reinterpret_cast<const char*>(b.data + q + 4), n);
  if (auto e = utf8::first_error(text)) return footer_error("Invalid UTF-8 in string: " + *e);
  return std::string(text);
}

template <class T>
Result<T> table_scalar(const FooterBytes& b, uint64_t table, uint16_t field_offset) {
  // FlatBuffers leaves out fields equal to their default, so an absent scalar reads as 0.
  if (field_offset == 0) return T{0};
  uint64_t pos = table + field_offset;
  if (!b.fits(pos, sizeof(T))) return footer_error("EmbeddedFile field runs past the end of the footer");
  return load_le<T>(b.data + pos);
}

Result<std::vector<EmbeddedFile>> parse_embedded_files(const FooterBytes& b, uint64_t p) {
  if (!b.fits(p, 4)) return footer_error("Vector offset out of bounds");
  uint64_t w = p + load_le<uint32_t>(b.data + p);
  if (!b.fits(w, 4)) return footer_error("Vector data out of bounds");
  uint32_t count = load_le<uint32_t>(b.data + w);
  // The check on w just made keeps b.len - w - 4 below from wrapping.
  std::vector<EmbeddedFile> out;
  // Reserve no more than the footer can hold, whatever the stored count says.
  out.reserve(std::min<uint64_t>(count, (b.len - w - 4) / 4));
  for (uint32_t i = 0; i < count; ++i) {
    // Each entry is an offset relative to its own position, so it has to be added to e and not to
    // the start of the vector.
    uint64_t e = w + 4 + 4ull * i;
    if (!b.fits(e, 4)) return footer_error("Entry offset out of bounds");
    uint64_t t = e + load_le<uint32_t>(b.data + e);
    if (!b.fits(t, 4)) return footer_error("EmbeddedFile table out of bounds");
    MF_TRY_ASSIGN(uint64_t u,
                  b.vtable_of(t, "Invalid EmbeddedFile vtable offset", "EmbeddedFile vtable out of bounds"));
    // Slot i is vtable byte 4 + 2 * i, so slots 0, 1 and 3 are the 4, 6 and 10 that build writes.
    // Build never writes slot 2, so its format reads back as 0.
    MF_TRY_ASSIGN(uint16_t f_offset, b.slot(u, 0));
    MF_TRY_ASSIGN(uint16_t f_length, b.slot(u, 1));
    MF_TRY_ASSIGN(uint16_t f_format, b.slot(u, 2));
    MF_TRY_ASSIGN(uint16_t f_content, b.slot(u, 3));
    MF_TRY_ASSIGN(uint64_t offset, table_scalar<uint64_t>(b, t, f_offset));
    MF_TRY_ASSIGN(uint64_t length, table_scalar<uint64_t>(b, t, f_length));
    MF_TRY_ASSIGN(int16_t format, table_scalar<int16_t>(b, t, f_format));
    MF_TRY_ASSIGN(int16_t content, table_scalar<int16_t>(b, t, f_content));
    if (format != 0) return footer_error(fmt::format("Unknown format: {}", format));
    // This range makes the cast to ContentType valid and keeps repeated_table's array index below
    // 5.
    if (content < 0 || content > 4) return footer_error(fmt::format("Unknown content type: {}", content));
    out.push_back(EmbeddedFile{offset, length, static_cast<ContentType>(content)});
  }
  return out;
}

}  // namespace

Result<Footer> Footer::parse(const uint8_t* file, uint64_t n) {
  // The least possible is 44 bytes: 8 of magic, 4 of footer, 8 of length, 16 of marker and 8 of
  // signature. It also keeps the subtractions from n below from wrapping.
  if (n <= 43) return footer_error("File too small");
  if (std::memcmp(file + n - 8, kPod5Signature.data(), 8) != 0) return fail(err::SignatureMismatch{});
  uint64_t footer_len = load_le<uint64_t>(file + n - 32);
  // The 40 bytes are the 32 after the footer and the 8 of magic before it. With n = 1000 and a
  // footer of 200, the footer starts at 768 and its magic at 760.
  if (footer_len > n - 40)
    return footer_error(fmt::format("Footer length {} exceeds the file size {}", footer_len, n));
  uint64_t start = n - 32 - footer_len;
  if (std::memcmp(file + start - 8, kFooterMagic.data(), 8) != 0) return footer_error("Missing FOOTER magic");
  if (footer_len < 4) return footer_error("Footer too small");

  FooterBytes b(file + start, footer_len);
  uint64_t root = load_le<uint32_t>(b.data);
  if (root >= b.len) return footer_error("Invalid root offset");
  if (!b.fits(root, 4)) return footer_error("Table out of bounds");
  MF_TRY_ASSIGN(uint64_t vtable, b.vtable_of(root, "Invalid vtable offset", "Invalid vtable"));

  Footer footer;
  // In slot order. An absent field keeps the member's initial value, so a footer without a version
  // reports "1.0.0".
  std::string* texts[] = {&footer.file_identifier, &footer.software, &footer.pod5_version};
  for (unsigned i = 0; i < 3; ++i) {
    MF_TRY_ASSIGN(uint16_t field, b.slot(vtable, i));
    if (field == 0) continue;
    MF_TRY_ASSIGN(*texts[i], footer_string(b, root + field));
  }
  MF_TRY_ASSIGN(uint16_t contents_field, b.slot(vtable, 3));
  if (contents_field != 0) {
    MF_TRY_ASSIGN(footer.contents, parse_embedded_files(b, root + contents_field));
  }
  return footer;
}

std::vector<uint8_t> Footer::build(const ReadId& file_identifier, const std::string& software,
                                   const std::vector<EmbeddedFile>& entries) {
  // FlatBuffers cannot nest construction: the entry tables, the vector and the strings must all be
  // finished before the root table is started.
  flatbuffers::FlatBufferBuilder fbb(1024);
  std::vector<flatbuffers::Offset<void>> tables;
  tables.reserve(entries.size());
  for (const auto& e : entries) {
    auto start = fbb.StartTable();
    fbb.AddElement<uint64_t>(4, e.offset, 0);
    fbb.AddElement<uint64_t>(6, e.length, 0);
    // ReadsTable is 0 and so is not stored; parsing gets it back from the absent field.
    fbb.AddElement<int16_t>(10, static_cast<int16_t>(e.content_type), 0);
    tables.push_back(flatbuffers::Offset<void>(fbb.EndTable(start)));
  }
  auto contents = fbb.CreateVector(tables);
  auto id = fbb.CreateString(file_identifier.to_string());
  auto sw = fbb.CreateString(software);
  auto version = fbb.CreateString("0.3.44");
  auto start = fbb.StartTable();
  fbb.AddOffset(4, id);
  fbb.AddOffset(6, sw);
  fbb.AddOffset(8, version);
  fbb.AddOffset(10, contents);
  auto root = flatbuffers::Offset<void>(fbb.EndTable(start));
  fbb.Finish(root);
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// The pointer refers into contents and is valid only until that vector changes.
const EmbeddedFile* Footer::find(ContentType type) const {
  for (const auto& e : contents)
    if (e.content_type == type) return &e;
  return nullptr;
}

const char* content_type_name(ContentType type) {
  switch (type) {
    case ContentType::ReadsTable: return "reads table";
    case ContentType::SignalTable: return "signal table";
    case ContentType::ReadIdIndex: return "read-id index";
    case ContentType::OtherIndex: return "other index";
    case ContentType::RunInfoTable: return "run-information table";
  }
  // Reached only by a value outside the enum, such as one cast from an integer.
  return "unknown table";
}

// For signal, run-information, signal this returns SignalTable with first 0 and second 2. It stops
// at the earliest repeat, so later ones are not reported.
std::optional<RepeatedEntry> Footer::repeated_table() const {
  std::array<std::optional<size_t>, 5> first_of{};  // by content type (0 to 4, as parsed)
  for (size_t i = 0; i < contents.size(); ++i) {
    const ContentType type = contents[i].content_type;
    if (type == ContentType::ReadIdIndex || type == ContentType::OtherIndex) continue;
    std::optional<size_t>& first = first_of[static_cast<size_t>(type)];
    if (first) return RepeatedEntry{type, *first, i};
    first = i;
  }
  return std::nullopt;
}

}  // namespace marrowfin
