#include "core/signal/resquiggle/kmer_table.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/signal/median.hpp"

namespace marrowfin {

GeneralResult<KmerTable> KmerTable::zeroed_for_level_map(uint32_t k) {
  if (k < 1 || k > 13) return std::unexpected(GeneralError(fmt::format("k-mer length {} outside 1 to 13", k)));
  KmerTable table;
  table.k = k;
  table.levels.assign(size_t{1} << (2 * k), 0.0f);
  return table;
}

void KmerTable::set_upper_case_level(std::string_view kmer, double level) {
  if (kmer.size() != k || !upper_acgt(kmer)) return;
  levels[*kmer_index(kmer)] = static_cast<float>(level);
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

// The sort key of a level: ascending numbers with -0 folded onto +0, then
// every NaN, all equal.
uint32_t level_key(float x) {
  if (std::isnan(x)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(total_order_key(x == 0.0f ? 0.0f : x)) ^ 0x80000000u;
}

// Indices in ascending order of level, as a stable sort by `<` with NaN
// after every number would give them: equal levels keep ascending index
// order. A stable radix sort on the level keys (8 bits a pass) gives that
// order directly.
std::vector<uint32_t> indices_by_level(std::span<const float> levels) {
  const size_t n = levels.size();
  std::vector<uint64_t> items(n), spare(n);  // key << 32 | index
  std::array<std::array<size_t, 256>, 4> counts{};
  for (size_t i = 0; i < n; ++i) {
    const uint32_t key = level_key(levels[i]);
    items[i] = (static_cast<uint64_t>(key) << 32) | i;
    for (int d = 0; d < 4; ++d) ++counts[d][(key >> (8 * d)) & 0xff];
  }
  for (int d = 0; d < 4; ++d) {
    const int shift = 32 + 8 * d;
    if (counts[d][(items.empty() ? 0 : (items[0] >> shift)) & 0xff] == n) continue;  // one digit value
    size_t offset = 0;
    for (size_t& c : counts[d]) offset += std::exchange(c, offset);
    for (uint64_t item : items) spare[counts[d][(item >> shift) & 0xff]++] = item;
    items.swap(spare);
  }
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(items[i]);
  return order;
}

// The rank sums of the four base groups at every position, exact in
// integers: the group of index i at position p is its base digit there.
// Summing groups at the last position, then folding each run of four
// neighbours into one and repeating, costs 4N/3 additions in all. Exact
// integers equal the 64-bit float sums of the ranks while every sum stays
// below 2^53, which holds for N <= 2^26.
std::vector<std::array<double, 4>> group_rank_sums(const std::vector<uint32_t>& rank, uint32_t k) {
  std::vector<std::array<double, 4>> sums(k);
  std::vector<uint64_t> level(rank.begin(), rank.end());
  for (uint32_t p = k; p-- > 0;) {
    uint64_t g[4] = {0, 0, 0, 0};
    const size_t quads = level.size() / 4;
    for (size_t j = 0; j < quads; ++j) {
      const uint64_t a = level[4 * j], b = level[4 * j + 1], c = level[4 * j + 2], d = level[4 * j + 3];
      g[0] += a;
      g[1] += b;
      g[2] += c;
      g[3] += d;
      level[j] = a + b + c + d;
    }
    level.resize(quads);
    for (int i = 0; i < 4; ++i) sums[p][i] = static_cast<double>(g[i]);
  }
  return sums;
}

// The same sums accumulated as 64-bit floats in ascending index order, for
// tables too large for exact integer sums.
std::array<double, 4> group_rank_sums_at(const std::vector<uint32_t>& rank, uint32_t k, uint32_t p) {
  const unsigned shift = 2 * (k - 1 - p);
  std::array<double, 4> sum = {0, 0, 0, 0};
  for (size_t i = 0; i < rank.size(); ++i) sum[(i >> shift) & 3] += static_cast<double>(rank[i]);
  return sum;
}

}  // namespace

uint32_t dominant_base_by_kruskal_wallis(std::span<const float> levels, uint32_t k) {
  const size_t n = levels.size();
  std::vector<uint32_t> rank(n);
  {
    const std::vector<uint32_t> order = indices_by_level(levels);
    for (size_t pos = 0; pos < n; ++pos) rank[order[pos]] = static_cast<uint32_t>(pos);
  }
  const bool exact = n <= (size_t{1} << 26);
  const std::vector<std::array<double, 4>> sums = exact ? group_rank_sums(rank, k) : decltype(sums){};
  const double f = static_cast<double>(n);
  const double group_size = f / 4.0;  // every base occupies a quarter of the indices at every position
  uint32_t answer = k / 2;
  double best = -std::numeric_limits<double>::infinity();
  for (uint32_t p = 0; p < k; ++p) {
    const std::array<double, 4> r = exact ? sums[p] : group_rank_sums_at(rank, k, p);
    double s = 0.0;
    for (int g = 0; g < 4; ++g) s += r[g] * r[g] / group_size;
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
