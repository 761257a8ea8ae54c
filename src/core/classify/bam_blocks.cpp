#include "core/classify/bam_blocks.hpp"

#include "core/util/load_le.hpp"

namespace marrowfin {

GeneralResult<bool> BamBlockReader::fill_to(size_t n) {
  while (arena_.size() < n) {
    // Read a whole step ahead: the bytes past this block start the next ones.
    MF_TRY_ASSIGN(size_t got, arena_.append_some(in_, kStreamReadStep));
    if (got == 0) return false;
  }
  return true;
}

GeneralResult<void> BamBlockReader::next_batch(size_t max) {
  arena_.drop_front(consumed_);
  consumed_ = 0;
  blocks_.clear();
  size_t pos = 0;
  while (blocks_.size() < max) {
    MF_TRY_ASSIGN(bool have_size, fill_to(pos + 4));
    if (!have_size) {
      if (arena_.size() == pos) break;  // the clean end, between records
      return std::unexpected(unexpected_end());
    }
    uint32_t size = load_le<uint32_t>(arena_.data() + pos);
    MF_TRY_ASSIGN(bool have_block, fill_to(pos + 4 + size));
    if (!have_block) return std::unexpected(unexpected_end());
    blocks_.push_back({pos + 4, size});
    pos += 4 + size;
    consumed_ = pos;
  }
  return {};
}

}  // namespace marrowfin
