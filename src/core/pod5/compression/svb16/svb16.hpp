// StreamVByte-16 (SVB16): zig-zag coded sample deltas packed as one byte
// (values below 256) or two little-endian bytes, with one key bit per value
// saying which. A stream is its key section, ceil(n/8) bytes, then the data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/util/result.hpp"

namespace marrowfin {

// Which decoder runs. Every one gives the same result; tests force each.
enum class Svb16Kernel { Portable, Ssse3, Avx2 };

// The fastest kernel this processor runs, chosen once per process.
Svb16Kernel svb16_best_kernel();
bool svb16_kernel_supported(Svb16Kernel kernel);

// Key bytes of `count` values: ceil(count / 8).
inline uint64_t svb16_key_bytes(uint64_t count) { return count / 8 + (count % 8 != 0); }

// Data bytes of the first `count` values: count plus the 1 bits among their
// key bits. `keys` must hold at least svb16_key_bytes(count) bytes.
uint64_t svb16_data_bytes(std::span<const uint8_t> keys, uint64_t count);
uint64_t svb16_data_bytes(Svb16Kernel kernel, std::span<const uint8_t> keys, uint64_t count);

// Decodes the first `count` values into `out` (room for `count` samples).
// The key section may be longer than needed and the data may have trailing
// bytes. Fails with Decompression when the keys or the data run short; `out`
// then holds an unspecified prefix.
Status svb16_decode_into(std::span<const uint8_t> keys, std::span<const uint8_t> data, uint64_t count,
                         int16_t* out);
Status svb16_decode_into(Svb16Kernel kernel, std::span<const uint8_t> keys, std::span<const uint8_t> data,
                         uint64_t count, int16_t* out);

// The error svb16_decode_into would give when it cannot succeed because the
// key section is short or the data cannot hold `count` values (each takes at
// least one byte). Lets callers check before making room for `count`
// samples, whose number comes from a file.
Status svb16_precheck(std::span<const uint8_t> keys, std::span<const uint8_t> data, uint64_t count);

// The same as svb16_decode_into, into a new list of `count` samples.
Result<std::vector<int16_t>> svb16_decode(std::span<const uint8_t> keys, std::span<const uint8_t> data,
                                          uint64_t count);

// Bytes `out` must have for svb16_encode of n samples: the longest stream,
// K + 2n, plus 16 spare bytes for whole-vector stores.
inline uint64_t svb16_encode_capacity(uint64_t n) { return svb16_key_bytes(n) + 2 * n + 16; }

// Writes the stream of `samples` to `out`; returns the stream's length.
uint64_t svb16_encode(std::span<const int16_t> samples, uint8_t* out);
uint64_t svb16_encode(Svb16Kernel kernel, std::span<const int16_t> samples, uint8_t* out);

}  // namespace marrowfin
