// One BGZF block: a gzip member whose extra field gives its own size, so that
// a stream can be cut into blocks without inflating them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/util/general_error.hpp"
#include "core/util/result.hpp"

struct libdeflate_decompressor;

namespace marrowfin {

// A block starts with an 18-byte header and ends with its CRC32 and size.
inline constexpr size_t kBgzfHeaderSize = 18;
inline constexpr size_t kBgzfTrailerSize = 8;
// The most a block may hold, inflated.
inline constexpr size_t kBgzfMaxInflated = 65536;

// True when `head` begins as a BGZF block does: gzip magic, the extra-field
// flag and the "BC" subfield. Anything else is not a BGZF file at all.
bool starts_like_bgzf(std::span<const uint8_t> head);

// The size of the whole block whose header is `head` (kBgzfHeaderSize
// bytes): "invalid BGZF block header" unless it is a gzip member holding
// only the BC subfield, sized to hold a header and a trailer.
GeneralResult<size_t> bgzf_block_size(std::span<const uint8_t> head);

// What a whole block says it inflates to.
uint32_t bgzf_inflated_size(std::span<const uint8_t> block);

// Inflates whole blocks; one per thread.
class BgzfInflater {
 public:
  BgzfInflater();
  ~BgzfInflater();
  BgzfInflater(BgzfInflater&& other) noexcept;
  BgzfInflater& operator=(BgzfInflater&&) = delete;
  BgzfInflater(const BgzfInflater&) = delete;

  // False when its memory could not be allocated.
  explicit operator bool() const { return state_ != nullptr; }

  // Inflates `block` (a whole block, as bgzf_block_size measured it) into
  // `out`, which has room for exactly the size the block gives. A deflate
  // stream that does not decode or inflates to another size is "invalid
  // BGZF block data"; a CRC32 that does not match is "BGZF block checksum
  // mismatch".
  GeneralResult<void> inflate(std::span<const uint8_t> block, std::span<uint8_t> out);

 private:
  libdeflate_decompressor* state_;
};

}  // namespace marrowfin
