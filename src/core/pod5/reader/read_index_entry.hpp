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

}  // namespace marrowfin
