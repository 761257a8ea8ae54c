#include "core/signal/resquiggle/kmer_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/signal/median.hpp"

namespace marrowfin {

GeneralResult<KmerTable> KmerTable::zeroed_for_level_map(uint32_t k) {
  if (k < 1 || k > 13) return std::unexpected(GeneralError(fmt::format("k-mer length {} outside 1..=13", k)));
  KmerTable table;
  table.k = k;
  table.levels.assign(size_t{1} << (2 * k), 0.0f);
  return table;
}

void KmerTable::set_upper_case_level(std::string_view kmer, double level) {
  if (kmer.size() != k) return;
  uint64_t index = 0;
  for (char b : kmer) {
    if (b != 'A' && b != 'C' && b != 'G' && b != 'T') return;
    index = (index << 2) | static_cast<uint64_t>(base_code(b));
  }
  levels[index] = static_cast<float>(level);
}

void KmerTable::choose_dominant_base() { dominant_base = dominant_base_by_kruskal_wallis(levels, k); }

GeneralResult<float> KmerTable::get(std::string_view kmer) const {
  if (kmer.size() != k)
    return std::unexpected(GeneralError(fmt::format("kmer length {} != expected {}", kmer.size(), k)));
  const auto index = kmer_index(kmer);
  if (!index) return std::unexpected(GeneralError("kmer contains invalid base"));
  return levels[*index];
}

namespace {

// Indices in ascending order of level, as a stable sort by `<` with NaN
// after every number would give them: equal levels (-0 and +0 included, and
// all NaNs) keep ascending index order. Sorting (key, index) pairs gives
// that order without a stable sort.
std::vector<uint32_t> indices_by_level(std::span<const float> levels) {
  std::vector<uint64_t> keyed(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) {
    const float x = levels[i];
    uint32_t key;
    if (std::isnan(x))
      key = std::numeric_limits<uint32_t>::max();
    else  // total order with -0 folded onto +0, shifted to unsigned
      key = static_cast<uint32_t>(total_order_key(x == 0.0f ? 0.0f : x)) ^ 0x80000000u;
    keyed[i] = (static_cast<uint64_t>(key) << 32) | i;
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(levels.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = static_cast<uint32_t>(keyed[i]);
  return order;
}

}  // namespace

uint32_t dominant_base_by_kruskal_wallis(std::span<const float> levels, uint32_t k) {
  const size_t n = levels.size();
  std::vector<uint32_t> rank(n);
  {
    const std::vector<uint32_t> order = indices_by_level(levels);
    for (size_t pos = 0; pos < n; ++pos) rank[order[pos]] = static_cast<uint32_t>(pos);
  }
  const double f = static_cast<double>(n);
  uint32_t answer = k / 2;
  double best = -std::numeric_limits<double>::infinity();
  for (uint32_t p = 0; p < k; ++p) {
    const unsigned shift = 2 * (k - 1 - p);
    double rank_sum[4] = {0, 0, 0, 0};
    uint64_t count[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
      const size_t g = (i >> shift) & 3;
      rank_sum[g] += static_cast<double>(rank[i]);
      ++count[g];
    }
    double s = 0.0;
    for (int g = 0; g < 4; ++g)
      if (count[g]) s += rank_sum[g] * rank_sum[g] / static_cast<double>(count[g]);
    const double h = (f + 1.0) * -3.0 + (12.0 / (f * (f + 1.0))) * s;
    if (h > best) answer = p;
    best = std::max(best, h);
  }
  return answer;
}

GeneralResult<std::vector<float>> kmer_levels_along_sequence(const KmerTable& table, std::string_view seq,
                                                             size_t centre) {
  const size_t k = table.k, length = seq.size();
  if (length < k)
    return std::unexpected(GeneralError(fmt::format("sequence length {} < kmer size {}", length, k)));
  if (centre >= k) return std::unexpected(GeneralError(fmt::format("centre {} outside kmer of size {}", centre, k)));
  std::vector<float> out(length, 0.0f);
  const uint64_t mask = (k >= 32) ? ~uint64_t{0} : (uint64_t{1} << (2 * k)) - 1;
  auto bad_base = [](size_t pos) {
    return std::unexpected(GeneralError(fmt::format("invalid base at position {}", pos)));
  };
  uint64_t index = 0;
  for (size_t i = 0; i < k; ++i) {
    const int code = base_code(seq[i]);
    if (code < 0) return bad_base(i);
    index = (index << 2) | static_cast<uint64_t>(code);
  }
  out[centre] = table.levels[index];
  for (size_t j = 1; j + k <= length; ++j) {
    const int code = base_code(seq[j + k - 1]);
    if (code < 0) return bad_base(j + k - 1);
    index = ((index << 2) | static_cast<uint64_t>(code)) & mask;
    out[centre + j] = table.levels[index];
  }
  return out;
}

}  // namespace marrowfin
