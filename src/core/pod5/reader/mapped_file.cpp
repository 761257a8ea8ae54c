#include "core/pod5/reader/mapped_file.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace marrowfin {

uint64_t page_size() {
  static const uint64_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
  }();
  return size;
}

MappedFile::MappedFile(void* base, uint64_t length, uint64_t size)
    : base_(base), length_(length), size_(size) {
  // Whole pages: the tail of the last page is mapped too.
  const uint64_t pages = (length + page_size() - 1) / page_size() * page_size();
  guard_.emplace(base, pages);
  // Read under the guard: a file already cut short gives zeros here and
  // the truncated mark.
  tail_start_ = size_ - std::min(size_, kTailBytes);
  // Bytes after the end are read only inside the page that holds it: a
  // page wholly past the end faults.
  const uint64_t in_last_page = size_ % page_size() == 0 ? 0 : page_size() - size_ % page_size();
  tail_size_ = size_ - tail_start_ + std::min(in_last_page, kAfterBytes);
  std::memcpy(tail_.data(), data() + tail_start_, tail_size_);
}

MappedFile::~MappedFile() {
  guard_.reset();
  // Unmap from the page that holds the start, over the whole length.
  auto start = reinterpret_cast<uintptr_t>(base_);
  uintptr_t delta = start % page_size();
  ::munmap(reinterpret_cast<void*>(start - delta), (length_ == 0 ? 1 : length_) + delta);
}

bool MappedFile::tail_intact() const {
  return std::memcmp(tail_.data(), data() + tail_start_, tail_size_) == 0;
}

}  // namespace marrowfin
