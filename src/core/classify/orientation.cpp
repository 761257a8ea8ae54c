#include "core/classify/orientation.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/util/bit_count.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {
namespace {

// Position of the k-th set bit (k from 0) of a word with more than k set bits.
unsigned select_in_word(uint64_t w, uint64_t k) {
  unsigned base = 0;
  // Narrow down to the byte, then to the bit.
  for (;; base += 8, w >>= 8) {
    unsigned n = bit_count(static_cast<uint8_t>(w));
    if (k < n) break;
    k -= n;
  }
  for (; k; --k) w &= w - 1;
  return base + std::countr_zero(w);
}

// Move indices of the a-th and b-th set bits of the packed moves, in one
// walk; both must be below the number of set bits.
std::pair<uint64_t, uint64_t> select_two(std::span<const uint8_t> moves, uint64_t a, uint64_t b) {
  uint64_t found_a = 0, found_b = 0, seen = 0;
  uint64_t last = std::max(a, b);
  for (size_t e = 0; e < moves.size(); e += 8) {
    uint64_t w = 0;
    std::memcpy(&w, moves.data() + e, std::min<size_t>(8, moves.size() - e));
    uint64_t n = bit_count(w);
    if (a >= seen && a < seen + n) found_a = 8 * uint64_t{e} + select_in_word(w, a - seen);
    if (b >= seen && b < seen + n) found_b = 8 * uint64_t{e} + select_in_word(w, b - seen);
    seen += n;
    if (seen > last) break;
  }
  return {found_a, found_b};
}

// The first sample of the base at move index `move`, as decode_move_positions gives it.
int64_t sample_at(const AnchoredRead& read, uint64_t move) {
  return static_cast<int64_t>(static_cast<uint64_t>(read.ts) + uint64_t{read.stride} * move);
}

}  // namespace

std::optional<bool> orientation_vote_is_reversed(const AnchoredRead& read) {
  if (!read.body_mid_query || *read.body_mid_query >= read.base_count) return std::nullopt;
  auto [anchor_move, body_move] = select_two(read.moves, read.anchor_query, *read.body_mid_query);
  return !(sample_at(read, anchor_move) < sample_at(read, body_move));
}

OrientationVotes count_orientation_votes(std::span<const AnchoredRead* const> reads) {
  constexpr size_t kChunk = 4096;
  size_t chunks = (reads.size() + kChunk - 1) / kChunk;
  std::vector<OrientationVotes> partial(chunks);
  parallel_for_index(chunks, [&](size_t c) {
    OrientationVotes v;
    size_t end = std::min(reads.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      if (auto reversed = orientation_vote_is_reversed(*reads[i])) ++(*reversed ? v.reversed : v.time);
    }
    partial[c] = v;
  });
  OrientationVotes total;
  for (const auto& v : partial) {
    total.time += v.time;
    total.reversed += v.reversed;
  }
  return total;
}

GeneralResult<bool> decide_orientation(OrientationVotes votes, uint64_t min_orientation_votes) {
  uint64_t n = votes.time + votes.reversed;
  if (n < min_orientation_votes)
    return std::unexpected(GeneralError(
        fmt::format("orientation check underpowered: {} informative reads (need {}); pass "
                    "orientation=\"time\" or orientation=\"reversed\" to override for small batches",
                    n, min_orientation_votes)));
  double r = static_cast<double>(votes.time) / static_cast<double>(n);
  if (0.05 < r && r < 0.95)
    return std::unexpected(GeneralError(
        fmt::format("ambiguous move-table orientation: time={}, reversed={}", votes.time, votes.reversed)));
  return r < 0.5;
}

}  // namespace marrowfin
