/*
 * Gathers small writes in a buffer and passes them to a file descriptor, with large blocks going
 * straight through. Arrow's stream methods forward to the library's own ones, so both share one
 * buffer, position and first failure. The destructor does not flush: the last buffered bytes need
 * a flush, sync or close.
 */
#include "core/pod5/writer/file_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace marrowfin {

// `position` only seeds the count that Tell reports; the descriptor is not moved.
FileOutput::FileOutput(UniqueFd fd, uint64_t position, size_t buffer_size)
    : fd_(std::move(fd)),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(buffer_size)),
      capacity_(buffer_size),
      position_(position) {}

FileOutput::~FileOutput() = default;

std::unexpected<Pod5Error> FileOutput::failed(IoError e) {
  if (!failure_) failure_ = e;
  return fail(err::Io{std::move(e)});
}

// write(2) may take only part of the data, so the loop goes on from where it stopped.
Status FileOutput::write_through(const uint8_t* data, size_t n) {
  if (!fd_) return failed(IoError::from_errno(EBADF));
  while (n > 0) {
    ssize_t put = ::write(fd_.get(), data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return failed(IoError::from_errno(errno));
    }
    // Without this, a write returning zero would repeat forever.
    if (put == 0) return failed(IoError::made(IoError::Kind::Other, "the write made no progress"));
    data += put;
    n -= static_cast<size_t>(put);
  }
  return ok();
}

Status FileOutput::write(std::span<const uint8_t> bytes) {
  // Large blocks go straight to the file (after what is buffered), saving a
  // copy; small ones are gathered into the buffer.
  const bool direct = bytes.size() >= std::min(capacity_, kDirectWriteSize);
  // Flushing first keeps the bytes in order. It also makes room: a piece that is not direct is
  // smaller than the capacity, so it fits the emptied buffer.
  if (direct || used_ + bytes.size() > capacity_) MF_TRY(flush());
  if (direct) {
    MF_TRY(write_through(bytes.data(), bytes.size()));
  } else {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // Counts accepted bytes, including those still in the buffer.
  position_ += bytes.size();
  return ok();
}

Status FileOutput::write_zeros(size_t n) {
  static constexpr uint8_t kZeros[64] = {};
  while (n > 0) {
    // 150 zeros go out as 64, 64 and 22.
    size_t step = std::min(n, sizeof kZeros);
    MF_TRY(write({kZeros, step}));
    n -= step;
  }
  return ok();
}

Status FileOutput::flush() {
  if (used_ == 0) return ok();
  size_t n = used_;
  used_ = 0;  // a failed flush loses the buffer: the writer above gives up
  return write_through(buffer_.get(), n);
}

Status FileOutput::sync() {
  // fsync covers only what the kernel has been given, so the buffer goes first.
  MF_TRY(flush());
  while (::fsync(fd_.get()) != 0) {
    if (errno != EINTR) return failed(IoError::from_errno(errno));
  }
  return ok();
}

Status FileOutput::close() {
  if (!fd_) return ok();
  // The result is held back so that the descriptor is closed even when the flush fails.
  Status flushed = flush();
  // The descriptor is gone after close(2) whatever it returns: never retry.
  int closed = ::close(fd_.release());
  // Saved at once, before another call can overwrite errno; a flush error takes precedence over
  // it.
  int code = errno;
  MF_TRY(flushed);
  if (closed != 0 && code != EINTR) return failed(IoError::from_errno(code));
  return ok();
}

arrow::Status to_arrow_status(const Pod5Error& e) {
  if (const auto* io = e.as<err::Io>()) return arrow::Status::IOError(io->error.message());
  return arrow::Status::UnknownError(e.message());
}

arrow::Status FileOutput::Write(const void* data, int64_t nbytes) {
  if (nbytes < 0) return arrow::Status::Invalid("negative write length");
  auto r = write({static_cast<const uint8_t*>(data), static_cast<size_t>(nbytes)});
  return r ? arrow::Status::OK() : to_arrow_status(r.error());
}

arrow::Status FileOutput::Flush() {
  auto r = flush();
  return r ? arrow::Status::OK() : to_arrow_status(r.error());
}

arrow::Status FileOutput::Close() {
  auto r = close();
  return r ? arrow::Status::OK() : to_arrow_status(r.error());
}

arrow::Result<int64_t> FileOutput::Tell() const { return static_cast<int64_t>(position_); }

}  // namespace marrowfin
