// The record blocks of a BAM stream, split a batch at a time into one reused
// arena: each record is a 4-byte little-endian block size, then the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/classify/byte_arena.hpp"

namespace marrowfin {

class BamBlockReader {
 public:
  explicit BamBlockReader(BgzfReader& in) : in_(in) {}

  // Replaces the batch with up to `max` next blocks. An empty batch means
  // the clean end of the stream. On an error (the stream ends inside a block
  // size or a block, or is damaged) the blocks read before it stay in the
  // batch, so that the caller can report what comes first in the file.
  GeneralResult<void> next_batch(size_t max);

  size_t count() const { return blocks_.size(); }
  std::span<const uint8_t> block(size_t i) const {
    return {arena_.data() + blocks_[i].offset, blocks_[i].size};
  }

 private:
  // Makes the arena hold at least `n` bytes; false when the stream ends first.
  GeneralResult<bool> fill_to(size_t n);

  struct Span {
    size_t offset;
    uint32_t size;
  };
  BgzfReader& in_;
  ByteArena arena_;
  size_t consumed_ = 0;  // bytes of the previous batch at the arena's front
  std::vector<Span> blocks_;
};

}  // namespace marrowfin
