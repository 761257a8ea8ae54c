#include "core/classify/orientation.hpp"

#include <bit>
#include <cstring>

#include "core/util/parallel.hpp"
#include "core/util/strfmt.hpp"

namespace marrowfin {
namespace {

// Index of the k-th set bit (k from 0) of the packed moves; the caller
// guarantees k < number of set bits.
uint64_t select_bit(std::span<const uint8_t> moves, uint64_t k) {
  size_t e = 0;
  for (; e + 8 <= moves.size(); e += 8) {
    uint64_t w;
    std::memcpy(&w, moves.data() + e, 8);
    uint64_t n = std::popcount(w);
    if (k < n) {
      for (; k; --k) w &= w - 1;
      return 8 * uint64_t{e} + std::countr_zero(w);
    }
    k -= n;
  }
  for (; e < moves.size(); ++e) {
    unsigned b = moves[e];
    uint64_t n = std::popcount(b);
    if (k < n) {
      for (; k; --k) b &= b - 1;
      return 8 * uint64_t{e} + std::countr_zero(b);
    }
    k -= n;
  }
  return 0;  // not reached for a read that keeps its invariants
}

// The first sample of base k, as decode_move_positions would give it.
int64_t base_start(const AnchoredRead& read, uint64_t k) {
  uint64_t move = select_bit(read.moves, k);
  return static_cast<int64_t>(static_cast<uint64_t>(read.ts) + uint64_t{read.stride} * move);
}

}  // namespace

std::optional<bool> orientation_vote_is_reversed(const AnchoredRead& read) {
  if (!read.body_mid_query || *read.body_mid_query >= read.base_count) return std::nullopt;
  return !(base_start(read, read.anchor_query) < base_start(read, *read.body_mid_query));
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
        strfmt("orientation check underpowered: {} informative reads (need {}); pass --orientation to override for "
               "small batches",
               n, min_orientation_votes)));
  double r = static_cast<double>(votes.time) / static_cast<double>(n);
  if (0.05 < r && r < 0.95)
    return std::unexpected(
        GeneralError(strfmt("ambiguous move-table orientation: time={}, reversed={}", votes.time, votes.reversed)));
  return r < 0.5;
}

}  // namespace marrowfin
