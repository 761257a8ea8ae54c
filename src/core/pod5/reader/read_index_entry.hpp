// One entry of a file's read-id index: where a read id lies in the reads
// table.
#pragma once

#include <cstdint>

#include "core/util/read_id.hpp"

namespace marrowfin {

struct ReadIndexEntry {
  ReadId read_id;
  uint32_t batch = 0;
  uint32_t row = 0;
};
static_assert(sizeof(ReadIndexEntry) == 24);

// An entry's place as one number, ordered as storage order.
inline uint64_t entry_place(const ReadIndexEntry& e) { return uint64_t{e.batch} << 32 | e.row; }

// The order of an index: by read id, and the entries of an id the file holds
// more than once by place, so that the last of them is its last copy in
// storage order whatever order they came in.
inline bool index_order_less(const ReadIndexEntry& x, const ReadIndexEntry& y) {
  const auto kx = read_id_key(x.read_id), ky = read_id_key(y.read_id);
  return kx < ky || (kx == ky && entry_place(x) < entry_place(y));
}

}  // namespace marrowfin
