#include "core/classify/bgzf_block.hpp"

#include <libdeflate.h>

#include <utility>

#include "core/util/load_le.hpp"

namespace marrowfin {
namespace {

constexpr uint8_t kGzipId1 = 31, kGzipId2 = 139, kDeflate = 8, kExtraFlag = 4;
// The extra field holds one subfield: 'B', 'C', its length 2, then BSIZE.
constexpr uint16_t kExtraLength = 6;

}  // namespace

bool starts_like_bgzf(std::span<const uint8_t> head) {
  return head.size() >= kBgzfHeaderSize && head[0] == kGzipId1 && head[1] == kGzipId2 && (head[3] & kExtraFlag) &&
         head[12] == 'B' && head[13] == 'C' && load_le<uint16_t>(head.data() + 14) == 2;
}

GeneralResult<size_t> bgzf_block_size(std::span<const uint8_t> head) {
  const bool valid = starts_like_bgzf(head) && head[2] == kDeflate && load_le<uint16_t>(head.data() + 10) == kExtraLength;
  const size_t size = valid ? size_t{load_le<uint16_t>(head.data() + 16)} + 1 : 0;
  if (size < kBgzfHeaderSize + kBgzfTrailerSize) return std::unexpected(GeneralError("invalid BGZF block header"));
  return size;
}

uint32_t bgzf_inflated_size(std::span<const uint8_t> block) {
  return load_le<uint32_t>(block.data() + block.size() - 4);
}

BgzfInflater::BgzfInflater() : state_(libdeflate_alloc_decompressor()) {}

BgzfInflater::~BgzfInflater() {
  if (state_) libdeflate_free_decompressor(state_);
}

BgzfInflater::BgzfInflater(BgzfInflater&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

GeneralResult<void> BgzfInflater::inflate(std::span<const uint8_t> block, std::span<uint8_t> out) {
  const uint8_t* data = block.data() + kBgzfHeaderSize;
  const size_t data_size = block.size() - kBgzfHeaderSize - kBgzfTrailerSize;
  size_t inflated = 0;
  // With room for exactly the size the block gives, a stream that inflates
  // to more stops short of overrunning and is refused as one that gives less.
  if (bgzf_inflated_size(block) != out.size() ||
      libdeflate_deflate_decompress(state_, data, data_size, out.data(), out.size(), &inflated) !=
          LIBDEFLATE_SUCCESS ||
      inflated != out.size())
    return std::unexpected(GeneralError("invalid BGZF block data"));
  const uint32_t crc = load_le<uint32_t>(block.data() + block.size() - kBgzfTrailerSize);
  if (libdeflate_crc32(0, out.data(), out.size()) != crc)
    return std::unexpected(GeneralError("BGZF block checksum mismatch"));
  return {};
}

}  // namespace marrowfin
