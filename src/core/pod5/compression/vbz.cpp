#include "core/pod5/compression/vbz.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/pod5/compression/svb16/svb16.hpp"
#include "core/pod5/compression/vbz_thread_state.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {

namespace {

Status out_of_memory() { return fail(err::Io{IoError::from_errno(ENOMEM)}); }

Result<ZSTD_CCtx*> thread_cctx(VbzEncoderState& enc) {
  if (enc.cctx) return enc.cctx.get();
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) {
    return fail(err::Compression{
        fmt::format("ZSTD encoder init failed: {}", ZSTD_getErrorString(ZSTD_error_memory_allocation))});
  }
  size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  if (ZSTD_isError(r)) {
    return fail(err::Compression{fmt::format("ZSTD encoder init failed: {}", ZSTD_getErrorName(r))});
  }
  r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1);
  if (ZSTD_isError(r)) {
    return fail(err::Compression{fmt::format("ZSTD set content size failed: {}", ZSTD_getErrorName(r))});
  }
  enc.cctx = std::move(cctx);
  return enc.cctx.get();
}

Result<ZSTD_DCtx*> thread_dctx() {
  VbzDecoderState& dec = vbz_thread_state().decoder;
  if (!dec.dctx) {
    dec.dctx.reset(ZSTD_createDCtx());
    if (!dec.dctx) return std::unexpected(out_of_memory().error());
  }
  return dec.dctx.get();
}

// One-shot decompression of the whole of `src` into `dst` on the thread's
// context: zstd's answer, the output size or an error code (ZSTD_isError),
// for callers that tell its errors apart.
Result<size_t> zstd_decompress_code(std::span<const uint8_t> src, uint8_t* dst, uint64_t capacity) {
  MF_TRY_ASSIGN(ZSTD_DCtx * dctx, thread_dctx());
  return ZSTD_decompressDCtx(dctx, dst, capacity, src.data(), src.size());
}

// The same with every zstd error told as such; the output size.
Result<uint64_t> zstd_decompress_into(std::span<const uint8_t> src, uint8_t* dst, uint64_t capacity) {
  MF_TRY_ASSIGN(const size_t r, zstd_decompress_code(src, dst, capacity));
  if (ZSTD_isError(r)) return zstd_failure(r);
  return static_cast<uint64_t>(r);
}

// Room to give zstd for a frame: what the stream should need, but never more
// than the frame's bytes can expand to.
uint64_t inflate_capacity(std::span<const uint8_t> frame, uint64_t stream_size) {
  return std::min(stream_size, vbz_output_bound(frame));
}

Result<std::vector<uint8_t>> compress(std::span<const int16_t> samples) {
  if (samples.empty()) return std::vector<uint8_t>{};
  VbzEncoderState& enc = vbz_thread_state().encoder;
  MF_TRY_ASSIGN(ZSTD_CCtx * cctx, thread_cctx(enc));

  // Every key and data byte of the stream is written, so the scratch needs
  // no clearing; the tail beyond the stream is room for vector stores.
  const uint64_t capacity = svb16_encode_capacity(samples.size());
  if (enc.svb16.size() < capacity) enc.svb16.resize(capacity);
  const uint64_t stream_len = svb16_encode(samples, enc.svb16.data());

  const size_t bound = ZSTD_compressBound(stream_len);
  if (enc.out.size() < bound) enc.out.resize(bound);
  const size_t r = ZSTD_compress2(cctx, enc.out.data(), enc.out.size(), enc.svb16.data(), stream_len);
  if (ZSTD_isError(r)) {
    return fail(err::Compression{fmt::format("ZSTD compression failed: {}", ZSTD_getErrorName(r))});
  }
  std::vector<uint8_t> result(enc.out.begin(), enc.out.begin() + static_cast<std::ptrdiff_t>(r));
  if (enc.svb16.capacity() > kVbzScratchLimit) {
    std::vector<uint8_t>().swap(enc.svb16);
    std::vector<uint8_t>().swap(enc.out);
  }
  return result;
}

Result<std::vector<int16_t>> decompress(std::span<const uint8_t> data, uint64_t n) {
  if (n == 0) return std::vector<int16_t>{};
  if (data.empty()) return fail(err::Decompression{"VBZ data is empty but sample_count > 0"});
  MF_TRY_ASSIGN(const uint64_t stream_size, vbz_stream_size(data, n));
  MF_TRY_ASSIGN(VbzStream stream, vbz_inflate(data, stream_size));
  const std::span<const uint8_t> bytes = stream.bytes();
  const uint64_t k = svb16_key_bytes(n);
  if (bytes.size() < k) {
    return fail(err::Decompression{
        fmt::format("SVB16 data too short: expected at least {} bytes for keys, got {}", k, bytes.size())});
  }
  return svb16_decode(bytes.first(k), bytes.subspan(k), n);
}

}  // namespace

uint64_t vbz_output_bound(std::span<const uint8_t> frame) {
  const uint64_t most =
      frame.size() > UINT64_MAX / kZstdMaxExpansion ? UINT64_MAX : frame.size() * kZstdMaxExpansion;
  const size_t whole = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(whole) || whole != frame.size()) return most;
  // The recorded size comes from the file too: it only ever lowers the bound.
  const unsigned long long recorded = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (recorded == ZSTD_CONTENTSIZE_UNKNOWN || recorded == ZSTD_CONTENTSIZE_ERROR) return most;
  return std::min<uint64_t>(recorded, most);
}

Result<std::vector<uint8_t>> vbz_compress(std::span<const int16_t> samples) {
  return catch_bad_alloc([&] { return compress(samples); });
}

Result<std::vector<int16_t>> vbz_decompress(std::span<const uint8_t> data, uint64_t n) {
  return catch_bad_alloc([&] { return decompress(data, n); });
}

Status zstd_decompress_thread_local(std::span<const uint8_t> src, uint64_t capacity,
                                    std::vector<uint8_t>& out) {
  return catch_bad_alloc([&]() -> Status {
    // Growing without clearing first keeps a reused buffer from being zeroed
    // again; the length is set to what was decompressed either way.
    if (out.size() < capacity) out.resize(capacity);
    auto n = zstd_decompress_into(src, out.data(), capacity);
    if (!n) {
      out.clear();
      return std::unexpected(std::move(n.error()));
    }
    out.resize(*n);
    return ok();
  });
}

std::unexpected<Pod5Error> zstd_failure(size_t code) {
  return fail(err::Decompression{fmt::format("ZSTD decompression failed: {}", ZSTD_getErrorName(code))});
}

Result<bool> zstd_holds_nothing(std::span<const uint8_t> frame) {
  if (frame.empty()) return true;
  MF_TRY_ASSIGN(const size_t r, zstd_decompress_code(frame, nullptr, 0));
  if (!ZSTD_isError(r)) return r == 0;
  if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) return false;
  return zstd_failure(r);
}

Result<uint64_t> vbz_stream_size(std::span<const uint8_t> frame, uint64_t n) {
  const uint64_t k = svb16_key_bytes(n);
  if (n > (UINT64_MAX - k) / 2) {
    return fail(err::Decompression{fmt::format("sample count {} is too large for a VBZ chunk", n)});
  }
  const uint64_t least = k + n;
  const uint64_t most = k + 2 * n;
  const unsigned long long recorded = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (recorded == ZSTD_CONTENTSIZE_UNKNOWN || recorded == ZSTD_CONTENTSIZE_ERROR) return most;
  if (recorded < least || recorded > most) return most;
  return static_cast<uint64_t>(recorded);
}

VbzStream::VbzStream(VbzStream&& other) noexcept
    : buffer_(std::exchange(other.buffer_, {})),
      size_(std::exchange(other.size_, 0)),
      borrowed_(std::exchange(other.borrowed_, false)) {}

VbzStream::~VbzStream() {
  if (borrowed_) vbz_thread_state().decoder.scratch = std::move(buffer_);
}

std::span<const uint8_t> VbzStream::bytes() const { return {buffer_.data.get(), size_}; }

Result<VbzStream> vbz_inflate(std::span<const uint8_t> frame, uint64_t stream_size) {
  return catch_bad_alloc([&]() -> Result<VbzStream> {
    const uint64_t capacity = inflate_capacity(frame, stream_size);
    VbzStream stream;
    if (stream_size <= kVbzScratchLimit) {
      // Borrowed first, so that it goes back to the thread whatever happens.
      stream.buffer_ = std::exchange(vbz_thread_state().decoder.scratch, {});
      stream.borrowed_ = true;
    }
    MF_TRY_ASSIGN(const size_t r, zstd_decompress_code(frame, stream.buffer_.reserve(capacity), capacity));
    if (ZSTD_isError(r)) {
      // With room for the longest stream the sample count allows, a stream
      // that does not fit belongs to a chunk whose count is too small.
      if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall && capacity == stream_size) {
        return fail(err::Decompression{fmt::format(
            "VBZ chunk's stream is longer than the {} bytes its sample count allows; its sample count does "
            "not match its data",
            stream_size)});
      }
      return zstd_failure(r);
    }
    stream.size_ = static_cast<uint64_t>(r);
    return stream;
  });
}

}  // namespace marrowfin
