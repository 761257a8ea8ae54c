// Which way the move tables run: a vote of the anchored reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/classify/anchor.hpp"
#include "core/util/general_error.hpp"

namespace marrowfin {

struct OrientationVotes {
  uint64_t time = 0;
  uint64_t reversed = 0;
  friend bool operator==(const OrientationVotes&, const OrientationVotes&) = default;
};

// One vote per read with a resolved body-middle base, counted on the pool:
// time when the junction's base starts before the body-middle base.
OrientationVotes count_orientation_votes(std::span<const AnchoredRead* const> reads);
// The vote of one read, absent when it casts none.
std::optional<bool> orientation_vote_is_reversed(const AnchoredRead& read);

// The `reversed` flag the votes settle on, or an error when they are too few
// or split.
GeneralResult<bool> decide_orientation(OrientationVotes votes, uint64_t min_orientation_votes);

}  // namespace marrowfin
