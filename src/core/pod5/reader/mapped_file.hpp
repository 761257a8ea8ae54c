// A read-only, shared memory map of a whole file.
#pragma once

#include <cstdint>
#include <memory>

namespace marrowfin {

class MappedFile {
 public:
  // Takes over a mapping made with mmap; `length` is the length passed to
  // mmap (at least 1), `size` the file's length in bytes.
  MappedFile(void* base, uint64_t length, uint64_t size) : base_(base), length_(length), size_(size) {}
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const uint8_t* data() const { return static_cast<const uint8_t*>(base_); }
  uint64_t size() const { return size_; }  // the file's length
  uint64_t map_length() const { return length_; }

 private:
  void* base_;
  uint64_t length_;
  uint64_t size_;
};

// The system page size, asked once per process.
uint64_t page_size();

}  // namespace marrowfin
