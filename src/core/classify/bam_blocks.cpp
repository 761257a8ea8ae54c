/*
 * Splits a BAM stream into length-prefixed blocks, reading ahead and carrying leftover bytes from
 * batch to batch, so the batch filled last must still exist at the next call.
 */
#include "core/classify/bam_blocks.hpp"

#include "core/util/load_le.hpp"

namespace marrowfin {

GeneralResult<bool> BamBlockReader::fill_to(ByteArena& arena, size_t n) {
  while (arena.size() < n) {
    // Read a whole step ahead: the bytes past this block start the next ones.
    MF_TRY_ASSIGN(size_t got, arena.append_some(in_, kStreamReadStep));
    if (got == 0) return false;
  }
  return true;
}

GeneralResult<void> BamBlockReader::next_batch(size_t max, BlockBatch& out) {
  ByteArena& arena = out.arena_;
  if (last_ == &out) {
    arena.drop_front(out.end_);
  } else {
    arena.clear();
    // Copies only the bytes after the last whole block; the other batch keeps its blocks readable.
    if (last_) arena.append_copy(last_->arena_.data() + last_->end_, last_->arena_.size() - last_->end_);
  }
  last_ = &out;
  out.blocks_.clear();
  out.end_ = 0;
  size_t pos = 0;
  while (out.blocks_.size() < max) {
    MF_TRY_ASSIGN(bool have_size, fill_to(arena, pos + 4));
    if (!have_size) {
      if (arena.size() == pos) break;  // the clean end, between records
      return std::unexpected(unexpected_end());
    }
    uint32_t size = load_le<uint32_t>(arena.data() + pos);
    MF_TRY_ASSIGN(bool have_block, fill_to(arena, pos + 4 + size));
    if (!have_block) return std::unexpected(unexpected_end());
    out.blocks_.push_back({pos + 4, size});
    pos += 4 + size;
    // Advances only past whole blocks, so after an error the batch ends at the last complete one.
    out.end_ = pos;
  }
  return {};
}

}  // namespace marrowfin
