// Unaligned little-endian loads from byte buffers.
#pragma once

#include <cstdint>
#include <cstring>

namespace marrowfin {

template <class T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;  // the library only builds for little-endian targets
}

}  // namespace marrowfin
