// VBZ: one signal chunk as SVB16 (zig-zag deltas) compressed into a single
// zstd frame at level 1 with its content size recorded. 0 samples are 0 bytes.
// The sample count is not in the chunk; it comes from the signal row.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/pod5/compression/vbz_thread_state.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// zstd never expands more than this: a block of at most 128 KiB of output
// costs at least 4 bytes (3 of header and 1 of an RLE byte).
inline constexpr uint64_t kZstdMaxExpansion = 32768;

// The most bytes `frame` can decompress to: its length times zstd's largest
// expansion, lowered to its recorded content size when it is exactly one
// zstd frame that records one (zstd fails any other output length). Sizes
// the room made for decoding, so that a sample count from a file cannot.
uint64_t vbz_output_bound(std::span<const uint8_t> frame);

Result<std::vector<uint8_t>> vbz_compress(std::span<const int16_t> samples);

// Exactly n samples, or Decompression. n = 0 gives none whatever the bytes.
Result<std::vector<int16_t>> vbz_decompress(std::span<const uint8_t> data, uint64_t n);

// Decompresses `src` with the thread's context into `out` (resized to the
// decompressed length), with room for `capacity` bytes.
Status zstd_decompress_thread_local(std::span<const uint8_t> src, uint64_t capacity,
                                    std::vector<uint8_t>& out);

// The Decompression error for zstd's error `code`, named as zstd names it.
std::unexpected<Pod5Error> zstd_failure(size_t code);

// Whether `frame` decompresses to nothing (no bytes, or zstd frames without
// content), found without room for any output; Decompression when zstd
// fails for another reason than content that does not fit in no room.
Result<bool> zstd_holds_nothing(std::span<const uint8_t> frame);

// The SVB16 length to expect for a chunk of n samples: the frame's recorded
// content size when it lies in [K + n, K + 2n] (K = ceil(n / 8)), else K + 2n.
// Fails when K + 2n does not fit in 64 bits.
Result<uint64_t> vbz_stream_size(std::span<const uint8_t> frame, uint64_t n);

// The decompressed SVB16 stream of a whole chunk. A stream of up to
// kVbzScratchLimit bytes lives in the thread's scratch buffer, which goes
// back to the thread when this is destroyed.
class VbzStream {
 public:
  VbzStream() = default;
  VbzStream(VbzStream&& other) noexcept;
  VbzStream& operator=(VbzStream&&) = delete;
  ~VbzStream();

  std::span<const uint8_t> bytes() const;

 private:
  friend Result<VbzStream> vbz_inflate(std::span<const uint8_t> frame, uint64_t stream_size);
  ScratchBuffer buffer_;
  uint64_t size_ = 0;
  bool borrowed_ = false;  // buffer_ is the thread's scratch
};

// Decompresses `frame` expecting `stream_size` bytes (vbz_stream_size). The
// room made never exceeds what the frame's own length can expand to.
Result<VbzStream> vbz_inflate(std::span<const uint8_t> frame, uint64_t stream_size);

}  // namespace marrowfin
