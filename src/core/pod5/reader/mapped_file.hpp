// A read-only, shared memory map of a whole file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/util/mapping_guard.hpp"

namespace marrowfin {

class MappedFile {
 public:
  // Takes over a mapping made with mmap; `length` is the length passed to
  // mmap (at least 1), `size` the file's length in bytes.
  // The range is guarded against the file being cut short while mapped.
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

 private:
  void* base_;
  uint64_t length_;
  uint64_t size_;
  std::optional<MappingGuard> guard_;  // released before the range is unmapped
};

// The system page size, asked once per process.
uint64_t page_size();

}  // namespace marrowfin
