// The tolerant k-mer level reader of the extraction's residual feature: a
// map from upper-case k-mer text to level, from a text file of
// `kmer<TAB>level` (or white-space separated) lines, gzip when named so.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/util/general_error.hpp"

namespace marrowfin {

struct KmerLevels {
  std::unordered_map<std::string, double> levels;
  uint32_t k = 0;  // characters of the k-mer on the last line taken
};

// Skips comment ("#"), blank and unusable lines; fails only when the file
// cannot be read, a line is longer than kMaxKmerLineBytes, or no line yields
// a level.
GeneralResult<KmerLevels> load_kmer_levels(const std::string& path);

}  // namespace marrowfin
