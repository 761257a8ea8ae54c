// The order in which a hash set of read ids yields them, worked out on flat
// arrays instead of building the set.
#pragma once

#include <span>
#include <vector>

#include "core/util/read_id.hpp"

namespace marrowfin {

// The distinct ids of `ids`, in the order in which a std::unordered_set<ReadId>
// reserved for ids.size() elements and then given `ids` in order would yield
// them. A selection of read ids is a set whose iteration order decides the
// order of its records; this gives that order for millions of ids without a
// heap node and a pointer chase per id.
std::vector<ReadId> distinct_in_set_order(std::span<const ReadId> ids);

}  // namespace marrowfin
