/*
 * Serves Arrow's positional reads from a file descriptor with pread. Both ReadAt forms take the
 * same path: within_file refuses bad requests and cuts the length to what the file holds,
 * read_fully fetches the bytes, and short_read decides whether fewer than requested is an error.
 * The descriptor's own offset is never used, so reads at different positions do not disturb each
 * other.
 */
#include "core/pod5/ipc/descriptor_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <arrow/util/io_util.h>

#include "core/pod5/arrow_pool.hpp"

namespace marrowfin {
namespace {

class DescriptorFile final : public CallerThreadFile {
 public:
  explicit DescriptorFile(UniqueFd fd) : fd_(std::move(fd)) {}


  arrow::Result<int64_t> GetSize() override {
    // The size is asked for anew on each call, so a file that grows or shrinks is seen as it is
    // now.
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0)
      return arrow::internal::IOErrorFromErrno(errno, "cannot read the file's size");
    return static_cast<int64_t>(st.st_size);
  }

  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    ARROW_ASSIGN_OR_RAISE(int64_t n, within_file(position, nbytes));
    ARROW_ASSIGN_OR_RAISE(int64_t got, read_fully(position, n, static_cast<uint8_t*>(out)));
    // The comparison is with nbytes, not the cut n: 64 bytes asked at 80 of a 100-byte file give
    // 20, an error unless short reads are allowed.
    ARROW_RETURN_NOT_OK(short_read(position, nbytes, got, allow_short_read));
    return got;
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    ARROW_ASSIGN_OR_RAISE(int64_t n, within_file(position, nbytes));
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::ResizableBuffer> buffer,
                          arrow::AllocateResizableBuffer(n, arrow_pool()));
    ARROW_ASSIGN_OR_RAISE(int64_t got, read_fully(position, n, buffer->mutable_data()));
    ARROW_RETURN_NOT_OK(short_read(position, nbytes, got, allow_short_read));
    // The file may have shrunk since its size was taken; the unfilled tail must not pass for data.
    if (got < n) ARROW_RETURN_NOT_OK(buffer->Resize(got));
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  }

 private:
  // The bytes of a read of `nbytes` at `position` that the file holds now:
  // a length taken from the file's own bytes never sizes a buffer beyond it.
  arrow::Result<int64_t> within_file(int64_t position, int64_t nbytes) {
    // Close only sets a flag, so this check is what stops later reads.
    if (closed()) return arrow::Status::Invalid("Operation forbidden on closed file");
    if (position < 0 || nbytes < 0)
      return arrow::Status::Invalid("Invalid read (offset = ", position, ", size = ", nbytes, ")");
    ARROW_ASSIGN_OR_RAISE(int64_t size, GetSize());
    if (position > size)
      return arrow::Status::IOError("Read out of bounds (offset = ", position, ", file size = ", size, ")");
    // position is at most size here, so the difference is not negative; a read exactly at the end
    // gives 0 bytes.
    return std::min(nbytes, size - position);
  }

  static arrow::Status short_read(int64_t position, int64_t nbytes, int64_t got, bool allowed) {
    if (got == nbytes || allowed) return arrow::Status::OK();
    return arrow::Status::IOError("Read ", nbytes, " bytes at ", position, " past the end of the file");
  }

  // Up to `n` bytes at `position`, fewer only where the file ends.
  arrow::Result<int64_t> read_fully(int64_t position, int64_t n, uint8_t* out) const {
    int64_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_.get(), out + done, static_cast<size_t>(n - done), position + done);
      if (got < 0) {
        // A signal interrupted the call before it read anything; done is unchanged, so the same
        // range is tried again.
        if (errno == EINTR) continue;
        return arrow::internal::IOErrorFromErrno(errno, "cannot read the file");
      }
      if (got == 0) break;
      done += got;
    }
    return done;
  }

  UniqueFd fd_;
};

}  // namespace

std::shared_ptr<CallerThreadFile> descriptor_file(UniqueFd fd) {
  return std::make_shared<DescriptorFile>(std::move(fd));
}

}  // namespace marrowfin
