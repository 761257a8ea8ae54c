#include "core/pod5/reader/mapped_table_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/pod5/arrow_pool.hpp"
#include "core/pod5/ipc/caller_thread_file.hpp"
#include "core/pod5/ipc/native_reader.hpp"

namespace marrowfin {
namespace {

// Bytes of an IPC file's end that are not its footer: the footer's length
// (4 bytes) and the trailing "ARROW1".
constexpr uint64_t kTrailerSize = 10;

class MappedBuffer final : public arrow::Buffer {
 public:
  MappedBuffer(std::shared_ptr<const MappedFile> map, const uint8_t* data, uint64_t length)
      : arrow::Buffer(data, static_cast<int64_t>(length)), map_(std::move(map)) {}

 private:
  std::shared_ptr<const MappedFile> map_;  // every slice of this buffer keeps the file mapped
};

// Bytes [start, start + length) of the table, handed out in place.
struct InPlaceRange {
  uint64_t start;
  uint64_t length;
};

class MappedTableSource final : public CallerThreadFile {
 public:
  MappedTableSource(std::shared_ptr<const MappedFile> map, uint64_t offset, uint64_t length)
      : map_(std::move(map)), bytes_(map_->data() + offset), size_(length) {
    // The trailer, and the footer when the trailer gives it a length that
    // fits, copied once: Arrow reads its footer from this copy for good.
    tail_start_ = size_ >= kTrailerSize ? size_ - kTrailerSize : 0;
    if (size_ >= kTrailerSize) {
      int32_t footer_length;
      std::memcpy(&footer_length, bytes_ + size_ - kTrailerSize, sizeof footer_length);
      if (footer_length > 0 && static_cast<uint64_t>(footer_length) <= tail_start_)
        tail_start_ -= static_cast<uint64_t>(footer_length);
    }
    tail_.assign(bytes_ + tail_start_, bytes_ + size_);
    if (size_ >= kTrailerSize) note_batches();
  }

  bool supports_zero_copy() const override { return true; }
  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(size_); }

  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    ARROW_ASSIGN_OR_RAISE(uint64_t n, available(position, nbytes, allow_short_read));
    copy_out(static_cast<uint64_t>(position), n, static_cast<uint8_t*>(out));
    return static_cast<int64_t>(n);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    ARROW_ASSIGN_OR_RAISE(uint64_t n, available(position, nbytes, allow_short_read));
    const auto at = static_cast<uint64_t>(position);
    if (in_place(at, n)) return std::make_shared<MappedBuffer>(map_, bytes_ + at, n);
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> copy,
                          arrow::AllocateBuffer(static_cast<int64_t>(n), arrow_pool()));
    copy_out(at, n, copy->mutable_data());
    return std::shared_ptr<arrow::Buffer>(std::move(copy));
  }
 private:
  // The bytes a read of `nbytes` at `position` gets, as an in-memory file
  // counts them.
  arrow::Result<uint64_t> available(int64_t position, int64_t nbytes, bool allow_short_read) const {
    if (closed()) return arrow::Status::Invalid("Operation forbidden on closed file");
    if (position < 0 || nbytes < 0) return arrow::Status::Invalid("Invalid read (offset = ", position,
                                                                  ", size = ", nbytes, ")");
    if (static_cast<uint64_t>(position) > size_) return arrow::Status::IOError("Read out of bounds");
    const uint64_t n = std::min(static_cast<uint64_t>(nbytes), size_ - static_cast<uint64_t>(position));
    if (n < static_cast<uint64_t>(nbytes) && !allow_short_read)
      return arrow::Status::IOError("Read ", nbytes, " bytes past the end of the table");
    return n;
  }

  // Bytes inside the copied tail come from the copy, all others from the map.
  void copy_out(uint64_t at, uint64_t n, uint8_t* out) const {
    if (n == 0) return;
    if (at >= tail_start_) {
      std::memcpy(out, tail_.data() + (at - tail_start_), n);
    } else if (at + n <= tail_start_) {
      std::memcpy(out, bytes_ + at, n);
    } else {
      const uint64_t head = tail_start_ - at;
      std::memcpy(out, bytes_ + at, head);
      std::memcpy(out + head, tail_.data(), n - head);
    }
  }

  // The record batches the copied footer lists, each as its whole message
  // and as its body alone (Arrow reads a batch either way), in start order.
  // A footer that cannot be read lists none: Arrow then refuses it itself.
  void note_batches() {
    const std::span<const uint8_t> footer(tail_.data(), tail_.size() - kTrailerSize);
    auto blocks = ipc_footer_blocks(footer);
    if (!blocks) return;
    for (const IpcBlock& b : *blocks) {
      uint64_t body, end;
      if (b.offset < 0 || b.metadata_length < 0 || b.body_length < 0) continue;
      const auto offset = static_cast<uint64_t>(b.offset);
      if (__builtin_add_overflow(offset, static_cast<uint64_t>(b.metadata_length), &body) ||
          __builtin_add_overflow(body, static_cast<uint64_t>(b.body_length), &end) || end > tail_start_)
        continue;
      in_place_.push_back({offset, end - offset});
      in_place_.push_back({body, end - body});
    }
    std::sort(in_place_.begin(), in_place_.end(),
              [](const InPlaceRange& a, const InPlaceRange& b) { return a.start < b.start; });
  }

  bool in_place(uint64_t at, uint64_t n) const {
    auto it = std::lower_bound(in_place_.begin(), in_place_.end(), at,
                               [](const InPlaceRange& b, uint64_t start) { return b.start < start; });
    for (; it != in_place_.end() && it->start == at; ++it)
      if (it->length == n) return true;
    return false;
  }

  std::shared_ptr<const MappedFile> map_;
  const uint8_t* bytes_;
  uint64_t size_;
  uint64_t tail_start_ = 0;
  std::vector<uint8_t> tail_;
  std::vector<InPlaceRange> in_place_;
};

}  // namespace

std::shared_ptr<CallerThreadFile> mapped_table_source(std::shared_ptr<const MappedFile> map,
                                                                 uint64_t offset, uint64_t length) {
  return std::make_shared<MappedTableSource>(std::move(map), offset, length);
}

}  // namespace marrowfin
