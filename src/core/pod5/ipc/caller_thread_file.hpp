// The base of every random-access file the library hands to Arrow's IPC
// reader: its asynchronous reads are done at once, on the calling thread.
//
// Arrow's reader reads a file's footer through ReadAsync, which a plain
// Arrow file hands to Arrow's I/O thread pool. Under a limit on threads that
// pool may not be able to start a thread, and the read fails; done here, no
// read of the library needs a thread of Arrow's.
//
// A file says how big it is and reads at a position (ReadAt with
// allow_short_read, as an in-memory file counts its bytes, refusing any read
// once closed()); reads at the file's own position and the short forms are
// made of those here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/future.h>

namespace marrowfin {

class CallerThreadFile : public arrow::io::RandomAccessFile {
 public:
  using arrow::io::RandomAccessFile::ReadAsync;
  using arrow::io::RandomAccessFile::ReadAt;

  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&, int64_t position,
                                                          int64_t nbytes, bool allow_short_read) final {
    return arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(
        ReadAt(position, nbytes, allow_short_read));
  }
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext& context, int64_t position,
                                                          int64_t nbytes) final {
    return ReadAsync(context, position, nbytes, true);
  }

  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) final {
    return ReadAt(position, nbytes, true, out);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) final {
    return ReadAt(position, nbytes, true);
  }

  arrow::Status Close() final {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const final { return closed_; }

  arrow::Result<int64_t> Tell() const final {
    std::lock_guard lock(position_mutex_);
    return position_;
  }
  arrow::Status Seek(int64_t position) final {
    ARROW_ASSIGN_OR_RAISE(int64_t size, GetSize());
    if (position < 0 || position > size) return arrow::Status::IOError("Seek out of bounds");
    std::lock_guard lock(position_mutex_);
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) final {
    std::lock_guard lock(position_mutex_);
    ARROW_ASSIGN_OR_RAISE(int64_t n, ReadAt(position_, nbytes, true, out));
    position_ += n;
    return n;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) final {
    std::lock_guard lock(position_mutex_);
    ARROW_ASSIGN_OR_RAISE(auto buffer, ReadAt(position_, nbytes, true));
    position_ += buffer->size();
    return buffer;
  }

 private:
  std::atomic<bool> closed_{false};
  mutable std::mutex position_mutex_;
  int64_t position_ = 0;
};

}  // namespace marrowfin
