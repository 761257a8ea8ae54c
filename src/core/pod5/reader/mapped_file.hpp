// A read-only, shared memory map of a whole file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/util/mapping_guard.hpp"

namespace marrowfin {

class MappedFile {
 public:
  // Takes over a mapping made with mmap; `length` is the length passed to
  // mmap (at least 1), `size` the file's length in bytes.
  // The range is guarded against the file being cut short while mapped, and
  // its last bytes are kept to tell a rewrite in place later.
  MappedFile(void* base, uint64_t length, uint64_t size);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(base_); }
  uint64_t size() const { return size_; }  // the file's length
  uint64_t map_length() const { return length_; }
  // True once a read faulted on a page the file no longer has: everything
  // read from the map since it was cut short may be zeros.
  bool truncated() const { return guard_->truncated(); }
  // Whether the bytes about the file's end still read as they did when the
  // map was made: its last bytes, and those after its end in its last page
  // (which read as what a longer file holds there). A POD5 file ends in its
  // footer and a section marker of its own, so another file written over
  // this one in place (longer, shorter or of the same length) shows other
  // bytes there, as do bytes appended to it; a read that faults there marks
  // the map truncated.
  bool tail_intact() const;

 private:
  static constexpr uint64_t kTailBytes = 64;   // before the end
  static constexpr uint64_t kAfterBytes = 16;  // after it, within the last page

  void* base_;
  uint64_t length_;
  uint64_t size_;
  std::optional<MappingGuard> guard_;  // released before the range is unmapped
  std::array<uint8_t, kTailBytes + kAfterBytes> tail_{};
  uint64_t tail_start_ = 0;  // of the bytes kept
  uint64_t tail_size_ = 0;
};

// The system page size, asked once per process.
uint64_t page_size();

}  // namespace marrowfin
