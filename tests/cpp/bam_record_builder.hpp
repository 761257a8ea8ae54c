// Builds the bytes of one BAM record block (without its block-size field)
// field by field, so tests can make well-formed and hostile records alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bam_test {

inline void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
// Copies the value's memory as it lies, so the argument's type sets the field width and the host
// must be little-endian to match BAM. This is why callers cast before calling.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  put_bytes(out, &v, sizeof v);
}

// The letter's position in the table is its 4-bit code: 'A' gives 1, 'T' gives 8. Letters not in
// the table, lower case included, become 15, the code of 'N'.
inline uint8_t base_code(char c) {
  static constexpr std::string_view kLetters = "=ACMGRSVTWYHKDBN";
  size_t i = kLetters.find(c);
  return i == std::string_view::npos ? 15 : static_cast<uint8_t>(i);
}

// The position is the code, so 'M' is 0 and 'S' is 4. The operation must be one of the listed
// letters: find's npos would turn into all one bits and overwrite the length it is combined with.
inline uint32_t cigar_code(char op) {
  static constexpr std::string_view kOps = "MIDNSHP=X";
  return static_cast<uint32_t>(kOps.find(op));
}

// Tests assign the plain fields directly and chain the aux helpers, then call bytes(). The values
// aren't checked for consistency with each other.
struct RecordBuilder {
  int32_t ref_id = 0;
  int32_t pos = 0;
  uint8_t mapq = 60;
  uint16_t flags = 0;
  std::string name = "0f0e0d0c-0b0a-4908-8706-050403020100";
  std::vector<std::pair<char, uint32_t>> cigar;
  std::string seq;
  // Tags already encoded, in the order they were added; bytes() copies them unchanged to the end.
  std::vector<uint8_t> aux;

  // Casting to unsigned keeps the low bits, so signed types come out right too: -1 as 'c' is
  // stored as FF. Any type letter other than c, C, s or S takes four bytes.
  RecordBuilder& aux_int(const char* tag, char type, int64_t v) {
    aux.push_back(tag[0]);
    aux.push_back(tag[1]);
    aux.push_back(type);
    switch (type) {
      case 'c':
      case 'C':
        put(aux, static_cast<uint8_t>(v));
        break;
      case 's':
      case 'S':
        put(aux, static_cast<uint16_t>(v));
        break;
      default:
        put(aux, static_cast<uint32_t>(v));
    }
    return *this;
  }
  RecordBuilder& aux_float(const char* tag, float v) {
    aux.insert(aux.end(), {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t('f')});
    put(aux, v);
    return *this;
  }
  RecordBuilder& aux_text(const char* tag, std::string_view v) {
    aux.insert(aux.end(), {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t('Z')});
    put_bytes(aux, v.data(), v.size());
    // Z values end at a zero byte, so a zero inside v would end the text early for a reader.
    aux.push_back(0);
    return *this;
  }
  // A B array; `count` overrides the stored element count (for hostile records).
  RecordBuilder& aux_array(const char* tag, char sub, const std::vector<int64_t>& values, int64_t count = -1) {
    aux.insert(aux.end(), {uint8_t(tag[0]), uint8_t(tag[1]), uint8_t('B'), uint8_t(sub)});
    // Any count from 0 up replaces the true one while the elements stay as given: three values
    // with count 1000 announce 1000 but store three.
    put(aux, static_cast<uint32_t>(count < 0 ? values.size() : count));
    for (int64_t v : values) {
      if (sub == 'c' || sub == 'C')
        put(aux, static_cast<uint8_t>(v));
      else if (sub == 's' || sub == 'S')
        put(aux, static_cast<uint16_t>(v));
      else
        put(aux, static_cast<uint32_t>(v));
    }
    return *this;
  }
  // The move table: stride then the moves, as B:c.
  RecordBuilder& moves(int64_t stride, const std::vector<int64_t>& moves, char sub = 'c') {
    // The stride is the first array element and is counted with the moves: stride 5 with moves 1,
    // 0, 1 is stored as four elements, 5, 1, 0, 1.
    std::vector<int64_t> v{stride};
    v.insert(v.end(), moves.begin(), moves.end());
    return aux_array("mv", sub, v);
  }

  // The order of the puts is the record layout: 32 bytes of fixed fields, then name, CIGAR, packed
  // bases, qualities and tags. A reader finds each part from the lengths before it, so none may
  // move.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> out;
    put(out, ref_id);
    put(out, pos);
    // The length includes the closing zero, so the default 36-character name stores 37. It has one
    // byte, which limits names to 254 characters.
    put(out, static_cast<uint8_t>(name.size() + 1));
    put(out, mapq);
    put(out, uint16_t{4680});
    put(out, static_cast<uint16_t>(cigar.size()));
    put(out, flags);
    put(out, static_cast<uint32_t>(seq.size()));
    // No mate: reference and position are -1 and the template length is 0.
    put(out, int32_t{-1});
    put(out, int32_t{-1});
    put(out, int32_t{0});
    put_bytes(out, name.data(), name.size());
    out.push_back(0);
    // The length takes the upper 28 bits and the operation the lower 4: 5S is 5 * 16 + 4 = 84.
    for (auto [op, len] : cigar) put(out, (len << 4) | cigar_code(op));
    for (size_t i = 0; i < seq.size(); i += 2) {
      uint8_t hi = base_code(seq[i]);
      // Two bases share a byte, the first in the high half; an odd last base leaves the low half
      // 0. "ACG" packs to 12 40 in hex.
      uint8_t lo = i + 1 < seq.size() ? base_code(seq[i + 1]) : 0;
      out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // One quality value of 30 for each base, as the format wants as many qualities as bases.
    out.insert(out.end(), seq.size(), 30);
    out.insert(out.end(), aux.begin(), aux.end());
    return out;
  }
};

}  // namespace bam_test
