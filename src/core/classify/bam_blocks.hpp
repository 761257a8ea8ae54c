// The record blocks of a BAM stream, split a batch at a time: each record is
// a 4-byte little-endian block size, then the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/classify/byte_arena.hpp"

namespace marrowfin {

// The raw blocks of one batch, in one arena reused from batch to batch.
class BlockBatch {
 public:
  size_t count() const { return blocks_.size(); }
  std::span<const uint8_t> block(size_t i) const { return {arena_.data() + blocks_[i].offset, blocks_[i].size}; }

 private:
  friend class BamBlockReader;
  struct Span {
    size_t offset;
    uint32_t size;
  };
  ByteArena arena_;
  std::vector<Span> blocks_;
  size_t end_ = 0;  // where the last block ends; the bytes after it start the next batch
};

class BamBlockReader {
 public:
  explicit BamBlockReader(BgzfReader& in) : in_(in) {}

  // Fills `out` with up to `max` next blocks. An empty batch means the clean
  // end of the stream. On an error (the stream ends inside a block size or a
  // block, or is damaged) the blocks read before it stay in the batch, so
  // that the caller can report what comes first in the file. Batches may
  // alternate between buffers: the bytes read past the last one move over.
  GeneralResult<void> next_batch(size_t max, BlockBatch& out);

 private:
  // Makes `arena` hold at least `n` bytes; false when the stream ends first.
  GeneralResult<bool> fill_to(ByteArena& arena, size_t n);

  BgzfReader& in_;
  BlockBatch* last_ = nullptr;
};

}  // namespace marrowfin
