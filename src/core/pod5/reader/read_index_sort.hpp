// The order of a read index: its entries sorted by read id (the entries of
// one id by place, index_order_less) and grouped into buckets by the leading bits of the id, so that a lookup
// searches one bucket only (a handful of entries for random ids).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pod5/reader/read_index_entry.hpp"

namespace marrowfin {

// Entries whose ids share their leading `bits` bits form one bucket; bucket
// b spans [starts[b], starts[b + 1]).
struct IdBuckets {
  int bits = 0;
  std::vector<size_t> starts;
  bool repeated_id = false;  // two entries hold one id (seen in passing by the sort)

  // The bucket of an id, from the first word of its read_id_key.
  size_t of(uint64_t leading_word) const { return static_cast<size_t>(leading_word >> (64 - bits)); }
};

// Sorts `entries` into index order (index_order_less) on the worker pool
// and returns the buckets of the sorted entries.
IdBuckets sort_into_buckets(std::vector<ReadIndexEntry>& entries);

}  // namespace marrowfin
