// One row of the signal table as the readers hand it to the decoder.
#pragma once

#include <cstdint>

#include "core/util/read_id.hpp"

namespace marrowfin {

// A borrowed view into a memory-mapped signal table: valid only while the
// FileReader that owns the map is alive.
struct SignalRow {
  const uint8_t* data = nullptr;  // VBZ bytes, or raw little-endian int16 samples
  uint64_t size = 0;              // bytes
  ReadId read_id;
  uint32_t samples = 0;
  bool raw = false;
};

}  // namespace marrowfin
