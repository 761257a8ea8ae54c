// The tolerant k-mer level reader of the extraction's residual feature: a
// map from upper-case k-mer text to level, from a text file of
// `kmer<TAB>level` (or white-space separated) lines, gzip when named so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/util/general_error.hpp"

namespace marrowfin {

// A count of lines and the number of the first of them (0 while none).
struct LineTally {
  uint64_t count = 0;
  uint64_t first = 0;

  void add(uint64_t line);
  void add(const LineTally& more);
};

struct KmerLevels {
  std::unordered_map<std::string, double> levels;
  uint32_t k = 0;  // characters of the k-mer on the last line taken
  // Lines that give the table no level it can use: without two fields or a
  // decimal level (skipped), or with a k-mer of another length than k or
  // with letters other than A, C, G, T (kept, but no sequence finds them).
  // Comment and blank lines are not counted.
  LineTally unusable;
};

// Skips comment ("#"), blank and unusable lines; fails only when the file
// cannot be read, a line is longer than kMaxKmerLineBytes, or no line yields
// a level.
GeneralResult<KmerLevels> load_kmer_levels(const std::string& path);

// What the user is told about the unusable lines of the table loaded from
// `path`; nothing when every line was usable.
std::optional<std::string> unusable_lines_warning(const std::string& path, const KmerLevels& loaded);

}  // namespace marrowfin
