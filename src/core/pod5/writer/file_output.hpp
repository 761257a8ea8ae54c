// A buffered output stream over an owned file descriptor, usable both
// directly (errors as Pod5Error::Io) and as an Arrow output stream (errors as
// Arrow IOError statuses with the same text).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <arrow/io/interfaces.h>

#include "core/util/fd.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

class FileOutput final : public arrow::io::OutputStream {
 public:
  static constexpr size_t kDefaultBufferSize = size_t{16} << 20;
  // Writes at least this large bypass the buffer.
  static constexpr size_t kDirectWriteSize = size_t{1} << 20;

  // `position` is the descriptor's current offset (where the first byte goes).
  FileOutput(UniqueFd fd, uint64_t position, size_t buffer_size = kDefaultBufferSize);
  ~FileOutput() override;  // closes without reporting; use close() to know

  // Bytes written so far through this stream, counted from the descriptor's
  // starting offset; not re-read from the file.
  uint64_t position() const { return position_; }

  Status write(std::span<const uint8_t> bytes);
  Status write_zeros(size_t n);
  Status flush();
  // Flushes to stable storage.
  Status sync();
  // Flushes and closes the descriptor; a failing close (some file systems
  // report deferred write errors there) is an error like a failed write.
  Status close();

  // The first I/O error of a write, flush or close, kept for callers that
  // see it only as the Arrow status it was passed up as.
  const std::optional<IoError>& failure() const { return failure_; }

  // arrow::io::OutputStream
  arrow::Status Write(const void* data, int64_t nbytes) override;
  using arrow::io::OutputStream::Write;
  arrow::Status Flush() override;
  arrow::Status Close() override;
  arrow::Result<int64_t> Tell() const override;
  bool closed() const override { return !fd_; }

 private:
  Status write_through(const uint8_t* data, size_t n);
  std::unexpected<Pod5Error> failed(IoError e);

  UniqueFd fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t used_ = 0;
  uint64_t position_;
  std::optional<IoError> failure_;
};

// A Pod5Error as an Arrow status (IOError for I/O errors), for Arrow callers.
arrow::Status to_arrow_status(const Pod5Error& e);

}  // namespace marrowfin
