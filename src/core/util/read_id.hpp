// Read ids: 16-byte UUIDs with one canonical text form.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace marrowfin {

class Pod5Error;

struct ReadId {
  std::array<uint8_t, 16> bytes{};

  static ReadId from_bytes(const uint8_t* p) {
    ReadId id;
    std::memcpy(id.bytes.data(), p, 16);
    return id;
  }

  // Lower-case hyphenated 8-4-4-4-12 form.
  std::string to_string() const;
  // Writes the 36 characters of the text form to `out`.
  void write_text(char* out) const;
  // Accepts the bare 32-digit, hyphenated, braced and URN forms, in either
  // case; nothing for any other text.
  static std::optional<ReadId> from_text(std::string_view text);

  friend auto operator<=>(const ReadId&, const ReadId&) = default;
  friend bool operator==(const ReadId&, const ReadId&) = default;
};

// ReadId::from_text, or InvalidUuid "Invalid format: '{text}'".
std::expected<ReadId, Pod5Error> parse_read_id(std::string_view text);

// Big-endian halves of a read id: compared as a pair they order like its 16
// bytes, in two integer comparisons.
inline std::pair<uint64_t, uint64_t> read_id_key(const ReadId& id) {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return {__builtin_bswap64(a), __builtin_bswap64(b)};
}

// Whether `x` orders before `y` by their bytes.
inline bool read_id_less(const ReadId& x, const ReadId& y) { return read_id_key(x) < read_id_key(y); }

// Equality of two read ids in two integer comparisons (the library memcmp
// call of std::array's operator== shows in profiles of million-row loops).
inline bool same_read_id(const ReadId& x, const ReadId& y) {
  uint64_t a[2], b[2];
  std::memcpy(a, x.bytes.data(), 16);
  std::memcpy(b, y.bytes.data(), 16);
  return a[0] == b[0] && a[1] == b[1];
}

}  // namespace marrowfin

template <>
struct std::hash<marrowfin::ReadId> {
  size_t operator()(const marrowfin::ReadId& id) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Read ids are random UUIDs, but crafted ones need not be: mix both words.
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x7F4A7C159E3779B9ull + (a << 6) + (a >> 2));
    h ^= h >> 32;
    return static_cast<size_t>(h * 0xD6E8FEB86659FD93ull);
  }
};
