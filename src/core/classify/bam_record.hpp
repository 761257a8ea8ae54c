// A BAM alignment record viewed in place from the bytes of one block (the
// bytes after the block-size field). Nothing is copied; every length is
// checked against the block before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/general_error.hpp"

namespace marrowfin {

// One auxiliary field, pointing into the block.
struct BamAuxField {
  char tag[2] = {0, 0};
  char type = 0;              // 'A', 'c', 'C', 's', 'S', 'i', 'I', 'f', 'Z', 'H' or 'B'
  char array_type = 0;        // element type of a 'B' field
  uint32_t array_count = 0;   // element count of a 'B' field
  const uint8_t* value = nullptr;  // the value; for 'B' the first element

  // The value of an integer field (c, C, s, S, i, I), sign- or zero-extended.
  std::optional<int64_t> integer() const;
};

inline constexpr char kBamSequenceLetters[] = "=ACMGRSVTWYHKDBN";

enum class CigarOp : uint8_t { M = 0, I = 1, D = 2, N = 3, S = 4, H = 5, P = 6, Eq = 7, X = 8 };

struct BamRecordView {
  int32_t ref_id = -1;  // negative: no reference
  int32_t pos = -1;     // 0-based alignment start, negative: none
  uint8_t mapq = 255;   // 255 means absent and is used as 255
  uint16_t bin = 0;
  uint16_t flags = 0;
  int32_t next_ref_id = -1;
  int32_t next_pos = -1;
  int32_t tlen = 0;
  std::string_view name;             // without the terminating NUL; "*" when not stored
  const uint8_t* cigar = nullptr;    // n_cigar little-endian u32 (op | length << 4)
  uint32_t n_cigar = 0;
  const uint8_t* packed_sequence = nullptr;  // 4-bit codes, (l_seq + 1) / 2 bytes
  uint32_t l_seq = 0;
  const uint8_t* quality = nullptr;  // l_seq bytes
  std::span<const uint8_t> aux;

  std::optional<std::string_view> read_name() const {
    if (name == "*") return std::nullopt;
    return name;
  }
  uint32_t cigar_word(size_t i) const {
    uint32_t w;
    std::memcpy(&w, cigar + 4 * i, 4);
    return w;
  }
  // The letter of base i (=ACMGRSVTWYHKDBN).
  char base(size_t i) const {
    uint8_t b = packed_sequence[i >> 1];
    return kBamSequenceLetters[(i & 1) ? (b & 0xF) : (b >> 4)];
  }
  // Appends the bases as letters to `out`.
  void append_sequence(std::string& out) const;

  // The first field with this tag. The walk stops at the first field that
  // does not fit in the block (or has an unknown type): later fields are
  // never found.
  std::optional<BamAuxField> find_aux(const char tag[2]) const;
  // First occurrences of several tags in one walk; `found[i]` for `tags[i]`.
  void find_aux_many(std::span<const char* const> tags, std::span<std::optional<BamAuxField>> found) const;
};

// Decodes the record in `block`. Fails when the fixed fields, the name, the
// CIGAR, the sequence or the qualities do not fit in the block. A CIGAR of
// more than 65535 operations stored in the CG tag (the placeholder kSmN in
// the record) is taken from the tag.
GeneralResult<BamRecordView> decode_bam_record(std::span<const uint8_t> block);

}  // namespace marrowfin
