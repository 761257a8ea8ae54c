/*
 * Turns the raw bytes of one alignment record into a view whose pointers lead back into those
 * bytes, so the block must outlive the view and the aux fields taken from it. Decoding walks the
 * variable-length parts in storage order, checking each against the bytes left before stepping
 * over it. Aux fields are not checked then: they are parsed one after another at each lookup,
 * because a field's size is known only from its own type. Decoding itself uses such a lookup to
 * find a CIGAR kept in a tag.
 */
#include "core/classify/bam_record.hpp"

#include <fmt/format.h>

#include "core/util/load_le.hpp"

namespace marrowfin {
namespace {

// Size of one value of a fixed-size aux type, 0 for any other type.
size_t fixed_aux_size(char type) {
  switch (type) {
    case 'A':
    case 'c':
    case 'C':
      return 1;
    case 's':
    case 'S':
      return 2;
    case 'i':
    case 'I':
    case 'f':
      return 4;
    default:
      return 0;
  }
}

size_t array_element_size(char type) { return type == 'f' ? 4 : fixed_aux_size(type); }

// Reads the field at `p`; returns the position after it, or nullptr when the
// field does not fit before `end` or its type is unknown.
const uint8_t* parse_aux_field(const uint8_t* p, const uint8_t* end, BamAuxField& f) {
  // Two tag bytes and one type byte must be present. On failure `f` may be partly filled, so
  // callers use it only after a non-null return.
  if (end - p < 3) return nullptr;
  f.tag[0] = static_cast<char>(p[0]);
  f.tag[1] = static_cast<char>(p[1]);
  f.type = static_cast<char>(p[2]);
  p += 3;
  if (size_t n = fixed_aux_size(f.type)) {
    if (static_cast<size_t>(end - p) < n) return nullptr;
    f.value = p;
    return p + n;
  }
  if (f.type == 'Z' || f.type == 'H') {
    // The search is bounded by `end`, so a value accepted here has its NUL inside the block.
    const void* nul = std::memchr(p, 0, end - p);
    if (!nul) return nullptr;
    f.value = p;
    return static_cast<const uint8_t*>(nul) + 1;
  }
  if (f.type == 'B') {
    if (end - p < 5) return nullptr;
    f.array_type = static_cast<char>(p[0]);
    f.array_count = load_le<uint32_t>(p + 1);
    size_t element = array_element_size(f.array_type);
    // 'A' has a size as a single value but is not accepted as an array element.
    if (element == 0 || f.array_type == 'A') return nullptr;
    p += 5;
    // Multiplied in 64 bits: a count of 0x40000001 with 4-byte elements would wrap to 4 in 32 bits
    // and pass.
    if (static_cast<uint64_t>(f.array_count) * element > static_cast<uint64_t>(end - p)) return nullptr;
    f.value = p;
    return p + static_cast<size_t>(f.array_count) * element;
  }
  return nullptr;
}

bool same_tag(const BamAuxField& f, const char* tag) { return f.tag[0] == tag[0] && f.tag[1] == tag[1]; }

}  // namespace

// The result is 64 bits wide so that both 'i' and the full range of 'I', up to 4294967295, fit.
// Arrays give no value, even with integer elements.
std::optional<int64_t> BamAuxField::integer() const {
  switch (type) {
    case 'c':
      return load_le<int8_t>(value);
    case 'C':
      return load_le<uint8_t>(value);
    case 's':
      return load_le<int16_t>(value);
    case 'S':
      return load_le<uint16_t>(value);
    case 'i':
      return load_le<int32_t>(value);
    case 'I':
      return load_le<uint32_t>(value);
    default:
      return std::nullopt;
  }
}

void BamRecordView::append_sequence(std::string& out) const {
  size_t start = out.size();
  out.resize(start + l_seq);
  char* dst = out.data() + start;
  size_t pairs = l_seq / 2;
  for (size_t i = 0; i < pairs; ++i) {
    uint8_t b = packed_sequence[i];
    dst[2 * i] = kBamSequenceLetters[b >> 4];
    dst[2 * i + 1] = kBamSequenceLetters[b & 0xF];
  }
  // An odd last base sits in the high half of its byte. With 5 bases, two pairs fill letters 0 to
  // 3 and byte 2 gives letter 4.
  if (l_seq & 1) dst[l_seq - 1] = kBamSequenceLetters[packed_sequence[pairs] >> 4];
}

std::optional<BamAuxField> BamRecordView::find_aux(const char tag[2]) const {
  const uint8_t* p = aux.data();
  const uint8_t* end = p + aux.size();
  BamAuxField f;
  // A field that does not parse sets `p` to null, which ends the walk just as reaching `end` does.
  while (p != end && (p = parse_aux_field(p, end, f)))
    if (same_tag(f, tag)) return f;
  return std::nullopt;
}

void BamRecordView::find_aux_many(std::span<const char* const> tags,
                                  std::span<std::optional<BamAuxField>> found) const {
  // Cleared first because a filled slot marks a tag as already found. `found` needs at least as
  // many slots as `tags`.
  for (auto& slot : found) slot.reset();
  size_t missing = tags.size();
  const uint8_t* p = aux.data();
  const uint8_t* end = p + aux.size();
  BamAuxField f;
  // Stops once every tag is found, leaving the remaining fields unparsed.
  while (missing && p != end && (p = parse_aux_field(p, end, f))) {
    for (size_t i = 0; i < tags.size(); ++i) {
      if (!found[i] && same_tag(f, tags[i])) {
        found[i] = f;
        --missing;
        break;
      }
    }
  }
}

GeneralResult<BamRecordView> decode_bam_record(std::span<const uint8_t> block) {
  constexpr size_t kFixed = 32;
  auto bad = [](const char* what) {
    return std::unexpected(GeneralError(fmt::format("invalid BAM record: {}", what)));
  };
  // This one check covers every fixed load below; the last, at offset 28, ends at byte 32.
  if (block.size() < kFixed) return bad("record shorter than its fixed fields");
  const uint8_t* p = block.data();
  BamRecordView r;
  r.ref_id = load_le<int32_t>(p);
  r.pos = load_le<int32_t>(p + 4);
  uint8_t l_read_name = p[8];
  r.mapq = p[9];
  r.bin = load_le<uint16_t>(p + 10);
  r.n_cigar = load_le<uint16_t>(p + 12);
  r.flags = load_le<uint16_t>(p + 14);
  r.l_seq = load_le<uint32_t>(p + 16);
  r.next_ref_id = load_le<int32_t>(p + 20);
  r.next_pos = load_le<int32_t>(p + 24);
  r.tlen = load_le<int32_t>(p + 28);

  size_t at = kFixed;
  size_t left = block.size() - at;
  // Must precede the terminator check, which for length 0 would look at the last fixed byte
  // instead of the name.
  if (l_read_name == 0) return bad("empty read name field");
  if (l_read_name > left) return bad("read name runs past the end of the record");
  if (p[at + l_read_name - 1] != 0) return bad("read name is not NUL-terminated");
  // Writers may pad the name with extra NULs; the name ends at the first.
  r.name = std::string_view(reinterpret_cast<const char*>(p + at));
  at += l_read_name;
  left -= l_read_name;

  uint64_t cigar_bytes = uint64_t{4} * r.n_cigar;
  if (cigar_bytes > left) return bad("CIGAR runs past the end of the record");
  r.cigar = p + at;
  at += cigar_bytes;
  left -= cigar_bytes;

  // Widened before adding 1, since the largest `l_seq` would wrap to 0 in 32 bits. For 5 bases
  // this gives 3 packed bytes, followed by 5 quality bytes.
  uint64_t seq_bytes = (uint64_t{r.l_seq} + 1) / 2;
  if (seq_bytes + r.l_seq > left) return bad("sequence or qualities run past the end of the record");
  r.packed_sequence = p + at;
  r.quality = p + at + seq_bytes;
  at += seq_bytes + r.l_seq;
  r.aux = block.subspan(at);

  // A CIGAR too long for the record is stored in the CG tag, with kSmN
  // (k = sequence length) left in its place.
  if (r.n_cigar == 2) {
    uint32_t first = r.cigar_word(0), second = r.cigar_word(1);
    // For 100 bases the first word is 100 << 4 | 4 = 1604. The length of the N operation is not
    // compared.
    bool placeholder = (first & 0xF) == uint32_t(CigarOp::S) && (first >> 4) == r.l_seq &&
                       (second & 0xF) == uint32_t(CigarOp::N);
    if (placeholder) {
      auto cg = r.find_aux("CG");
      // Without a usable CG array the two placeholder operations stay as the CIGAR and decoding
      // still succeeds. The array's extent was already checked when the field was parsed.
      if (cg && cg->type == 'B' && (cg->array_type == 'I' || cg->array_type == 'i')) {
        r.cigar = cg->value;
        r.n_cigar = cg->array_count;
      }
    }
  }
  return r;
}

}  // namespace marrowfin
