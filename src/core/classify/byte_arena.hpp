// A growable byte buffer filled from a BGZF stream as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/classify/bgzf_reader.hpp"

namespace marrowfin {

// Lengths read from a file are untrusted: the buffer grows by at most this
// much per read, so a claim of gigabytes costs only the bytes really there.
inline constexpr size_t kStreamReadStep = size_t{1} << 20;

class ByteArena {
 public:
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Removes the first `n` bytes, keeping the rest at the front.
  void drop_front(size_t n);
  // Appends `n` bytes from memory.
  void append_copy(const uint8_t* bytes, size_t n);

  // Appends up to `n` bytes (at most one read step); returns how many came,
  // 0 at the clean end of the stream.
  GeneralResult<size_t> append_some(BgzfReader& in, size_t n);
  // Appends exactly `n` bytes; the stream ending first is the error
  // "unexpected end of file".
  GeneralResult<void> append_exact(BgzfReader& in, size_t n);

 private:
  uint8_t* reserve_more(size_t n);  // room for n bytes past size(); no zeroing

  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The error of a stream that ends inside a length or a block.
GeneralError unexpected_end();

}  // namespace marrowfin
