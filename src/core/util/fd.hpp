// A file descriptor owned by scope, and exact reads from one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/util/result.hpp"

namespace marrowfin {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens `path` read-only for reading from start to end. The open itself
// does not wait: a FIFO without a writer opens at once (and then reads as
// empty) instead of blocking the caller for good; reads block as usual. The
// error is the operating system's, naming `path`.
std::expected<UniqueFd, IoError> open_for_streaming(const std::string& path);

// Reads exactly `n` bytes at the descriptor's position, retrying interrupted
// reads. The end of the file before `n` bytes is the I/O error "unexpected
// end of file".
Status read_exact(int fd, uint8_t* out, size_t n);

// Moves the descriptor's position to `offset` from the start.
Status seek_to(int fd, uint64_t offset);

}  // namespace marrowfin
