// A dense k-mer level table: the expected pore current for each of the 4^k
// k-mers, addressed by a two-bit packing of the bases, and the position in
// the k-mer that the level belongs to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/general_error.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

namespace detail {
constexpr std::array<int8_t, 256> make_base_codes() {
  std::array<int8_t, 256> t{};
  for (auto& c : t) c = -1;
  t['A'] = t['a'] = 0;
  t['C'] = t['c'] = 1;
  t['G'] = t['g'] = 2;
  t['T'] = t['t'] = t['U'] = t['u'] = 3;
  return t;
}
inline constexpr std::array<int8_t, 256> kBaseCodes = make_base_codes();
}  // namespace detail

// Two-bit code of a base byte: A/a 0, C/c 1, G/g 2, T/t/U/u 3; -1 for any
// other byte.
inline int base_code(char byte) { return detail::kBaseCodes[static_cast<unsigned char>(byte)]; }

// sum code(b_i) * 4^(k-1-i): the first base takes the most significant bits.
// Nothing when a byte is not a base.
inline std::optional<uint64_t> kmer_index(std::string_view kmer) {
  uint64_t index = 0;
  for (char b : kmer) {
    const int code = base_code(b);
    if (code < 0) return std::nullopt;
    index = (index << 2) | static_cast<uint64_t>(code);
  }
  return index;
}

// True when every byte is one of the upper-case letters A, C, G, T: the
// only k-mers a level map's dense table takes.
inline bool upper_acgt(std::string_view kmer) {
  for (char b : kmer)
    if (b != 'A' && b != 'C' && b != 'G' && b != 'T') return false;
  return true;
}

// Longest line a k-mer level file may have: a k-mer, a tab and a level are
// far shorter, so a longer line can only be refused, and reading it whole
// would let one line (of /dev/zero, say) take any amount of memory.
inline constexpr size_t kMaxKmerLineBytes = 64 * 1024;

struct KmerTable {
  std::vector<float> levels;  // 4^k entries; 0.0 where no input gave a level
  uint32_t k = 0;
  uint32_t dominant_base = 0;

  // Loads a strict `kmer<TAB>level` file (gzip when the file name's
  // extension is "gz" in any case): odd, uniform k-mer lengths, no
  // duplicates, at least 4^k lines.
  static GeneralResult<KmerTable> from_file(const std::string& path);

  // From (k-mer text, level) pairs, taking only keys of exactly k upper-case
  // A, C, G, T; other keys are skipped. k must lie in 1 to 13.
  template <class Map>
  // `with_dominant_base` false leaves dominant_base at 0 and skips its
  // ranking of all 4^k levels, for callers that only look levels up.
  static GeneralResult<KmerTable> from_level_map(const Map& map, uint32_t k, bool with_dominant_base = true) {
    MF_TRY_ASSIGN(KmerTable table, zeroed_for_level_map(k));
    for (const auto& [kmer, level] : map) table.set_upper_case_level(kmer, static_cast<double>(level));
    if (with_dominant_base) table.choose_dominant_base();
    return table;
  }

  // The level of one k-mer (either case; U counts as T).
  GeneralResult<float> get(std::string_view kmer) const;

 private:
  static GeneralResult<KmerTable> zeroed_for_level_map(uint32_t k);
  void set_upper_case_level(std::string_view kmer, double level);
  void choose_dominant_base();
};

// The position whose base splits the levels most (largest Kruskal-Wallis H
// over the four base groups, ranks from a stable sort by level with NaN
// last); the first such position on ties.
uint32_t dominant_base_by_kruskal_wallis(std::span<const float> levels, uint32_t k);

// The level of every k-mer along `seq`, placed at the k-mer's position plus
// `centre`; positions no k-mer reaches hold 0.0.
GeneralResult<std::vector<float>> kmer_levels_along_sequence(const KmerTable& table, std::string_view seq,
                                                             size_t centre);

}  // namespace marrowfin
