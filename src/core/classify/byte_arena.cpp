/*
 * Keeps a stream's bytes in one contiguous block whose first size_ bytes are live. Each append
 * makes room through reserve_more and moves size_ on only once the bytes are in place, so a failed
 * read leaves the earlier contents intact. Growth replaces the block, which makes pointers taken
 * from data() stale.
 */
#include "core/classify/byte_arena.hpp"

#include <algorithm>
#include <cstring>

namespace marrowfin {
namespace {
constexpr size_t kMinRead = size_t{64} << 10;
}  // namespace

GeneralError unexpected_end() { return GeneralError("unexpected end of file"); }

void ByteArena::drop_front(size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

// `bytes` must lie outside this buffer, since growing frees the old block before the copy.
void ByteArena::append_copy(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  std::memcpy(reserve_more(n), bytes, n);
  size_ += n;
}

uint8_t* ByteArena::reserve_more(size_t n) {
  if (capacity_ - size_ < n) {
    size_t want = std::max(size_ + n, capacity_ * 2);
    std::unique_ptr<uint8_t[]> grown(new uint8_t[want]);  // default-initialised: no zeroing
    if (size_) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = want;
  }
  return data_.get() + size_;
}

GeneralResult<size_t> ByteArena::append_some(BgzfReader& in, size_t n) {
  n = std::min(n, kStreamReadStep);
  // Fill the room already there before growing, so that the buffer never
  // grows ahead of the bytes that really arrived.
  size_t room = capacity_ - size_;
  // With 100 KiB free, a request for 1 MiB reads at most 100 KiB; append_exact loops for the rest.
  if (room >= kMinRead) n = std::min(n, room);
  uint8_t* dst = reserve_more(n);
  MF_TRY_ASSIGN(size_t got, in.read(dst, n));
  size_ += got;
  return got;
}

GeneralResult<void> ByteArena::append_exact(BgzfReader& in, size_t n) {
  while (n > 0) {
    MF_TRY_ASSIGN(size_t got, append_some(in, n));
    if (got == 0) return std::unexpected(unexpected_end());
    n -= got;
  }
  return {};
}

}  // namespace marrowfin
