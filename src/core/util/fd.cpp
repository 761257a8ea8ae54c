/*
 * Closes a descriptor with its owner and wraps open, read and lseek so that failures come back as
 * error values; the reading and seeking functions borrow the descriptor.
 */
#include "core/util/fd.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace marrowfin {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<UniqueFd, IoError> open_for_streaming(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::on_file(errno, path));
  // Owned before the fcntl calls, so that a failure there closes it, after errno has been read.
  UniqueFd owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
    return std::unexpected(IoError::on_file(errno, path));
  return owned;
}

Status read_exact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    // May return fewer bytes than asked, hence the loop.
    ssize_t got = ::read(fd, out, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(err::Io{IoError::from_errno(errno)});
    }
    if (got == 0)
      return fail(err::Io{IoError::made(IoError::Kind::UnexpectedEof, "unexpected end of file")});
    out += got;
    n -= static_cast<size_t>(got);
  }
  return ok();
}

Status seek_to(int fd, uint64_t offset) {
  // A larger offset would turn negative as a 64-bit off_t.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail(err::Io{IoError::from_errno(EINVAL)});
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(err::Io{IoError::from_errno(errno)});
  return ok();
}

}  // namespace marrowfin
