#include "core/pod5/reader/signal_extractor.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/pod5/compression/svb16/svb16.hpp"
#include "core/pod5/compression/vbz.hpp"
#include "core/util/alloc_guard.hpp"

namespace marrowfin {

static_assert(std::endian::native == std::endian::little, "raw signal rows are little-endian int16");

namespace {

// A chunk at least this much larger (in SVB16 bytes) than the part needed is
// streamed: only that part is kept and decoded, the rest of the frame passes
// through a small scratch buffer, so that no room the size of the chunk is
// made.
constexpr uint64_t kStreamedPrefixMargin = 131072;

Status check_raw_chunk(const SignalRow& row) {
  if (row.size != 2 * static_cast<uint64_t>(row.samples)) {
    return fail(err::InvalidState{
        fmt::format("uncompressed signal chunk has {} bytes for {} samples", row.size, row.samples)});
  }
  return ok();
}

// The most samples a row's bytes can hold, to size the output without
// trusting the sample counts in the file.
uint64_t row_sample_bound(const SignalRow& row) {
  if (row.raw) return std::min<uint64_t>(row.samples, row.size / 2);
  // Every sample takes at least one byte of the decompressed stream.
  return std::min<uint64_t>(row.samples, vbz_output_bound({row.data, row.size}));
}

// Where decoded samples go: `room(count)` gives space for `count` more
// samples (nullptr when there is none) and is asked only after the data was
// checked to hold them, so that a sample count from a file never sizes memory
// on its own.
template <class Room>
Status decode_into_room(std::span<const uint8_t> keys, std::span<const uint8_t> data, uint64_t count,
                        Room& room) {
  MF_TRY(svb16_precheck(keys, data, count));
  int16_t* dst = room(count);
  if (!dst) return fail(err::InvalidState{"decoded signal is longer than the room made for it"});
  return svb16_decode_into(keys, data, count, dst);
}

struct DStreamFree {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};
using DStream = std::unique_ptr<ZSTD_DStream, DStreamFree>;

// Reads exactly `want` decompressed bytes into `buf`, growing it as the bytes
// arrive (the wanted length comes from the file). The error text, if any.
std::optional<std::string> read_exact(ZSTD_DStream* ds, ZSTD_inBuffer& in, std::vector<uint8_t>& buf,
                                      uint64_t want) {
  buf.clear();
  while (buf.size() < want) {
    const uint64_t step = std::min<uint64_t>(want - buf.size(), std::max<uint64_t>(65536, buf.size()));
    const size_t start = buf.size();
    buf.resize(start + step);
    ZSTD_outBuffer out{buf.data() + start, step, 0};
    while (out.pos < out.size) {
      const size_t in_before = in.pos;
      const size_t out_before = out.pos;
      const size_t r = ZSTD_decompressStream(ds, &out, &in);
      if (ZSTD_isError(r)) return std::string(ZSTD_getErrorName(r));
      if (in.pos == in_before && out.pos == out_before) return std::string("unexpected end of frame");
    }
  }
  return std::nullopt;
}

// Decompresses the rest of the frame into a scratch buffer and drops it: its
// samples are not wanted, but damage anywhere in the frame (a broken block, a
// content size or checksum that does not match) refuses the chunk, as it
// refuses a whole decode.
Status drain_frame(ZSTD_DStream* ds, ZSTD_inBuffer& in) {
  std::vector<uint8_t> scratch(65536);
  for (;;) {
    ZSTD_outBuffer out{scratch.data(), scratch.size(), 0};
    const size_t in_before = in.pos;
    const size_t r = ZSTD_decompressStream(ds, &out, &in);
    if (ZSTD_isError(r)) return zstd_failure(r);
    if (r == 0) return ok();  // the frame is complete and checked
    if (in.pos == in_before && out.pos == 0) {
      return fail(err::Decompression{"ZSTD decompression failed: unexpected end of frame"});
    }
  }
}

// A chunk's SVB16 stream is its key section followed by exactly the data
// bytes those keys announce. A stream of any other length belongs to a chunk
// whose sample count does not describe it (or bytes holding more than one
// frame): every sample decoded from it, leading ones included, is garbage.
// `keys` is the whole key section of `samples` values.
Status check_stream_fill(std::span<const uint8_t> keys, uint64_t samples, uint64_t stream_size) {
  const uint64_t used = keys.size() + svb16_data_bytes(keys, samples);
  if (used == stream_size) return ok();
  return fail(err::Decompression{fmt::format(
      "VBZ chunk of {} samples uses {} of its {} stream bytes; its sample count does not match its data",
      samples, used, stream_size)});
}

// The first `need` samples of a chunk of `samples`, keeping only the key
// section and the data bytes of those samples as the frame streams past;
// its recorded stream size is `stream_size` and its end, as its block
// headers give it, is `frame_end`. The keys and the whole frame are checked
// as a whole decode checks them, so that a prefix is refused wherever that is.
template <class Room>
Status decode_streamed_prefix(std::span<const uint8_t> frame, uint64_t samples, uint64_t stream_size,
                              size_t frame_end, uint64_t need, Room& room) {
  DStream ds(ZSTD_createDStream());
  if (!ds) {
    return fail(err::Decompression{
        fmt::format("ZSTD init failed: {}", ZSTD_getErrorString(ZSTD_error_memory_allocation))});
  }
  size_t r = ZSTD_initDStream(ds.get());
  // The one-shot decoder of whole chunks takes a frame whatever window it
  // declares; so does this one. Its buffer is bounded by the frame's
  // recorded size (the caller streams only frames that record it).
  if (!ZSTD_isError(r)) {
    const int widest = ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound;
    r = ZSTD_DCtx_setParameter(ds.get(), ZSTD_d_windowLogMax, widest);
  }
  if (ZSTD_isError(r)) {
    return fail(err::Decompression{fmt::format("ZSTD init failed: {}", ZSTD_getErrorName(r))});
  }
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};

  std::vector<uint8_t> keys;
  if (auto e = read_exact(ds.get(), in, keys, svb16_key_bytes(samples))) {
    return fail(err::Decompression{fmt::format("ZSTD read (keys) failed: {}", *e)});
  }
  MF_TRY(check_stream_fill(keys, samples, stream_size));
  const uint64_t data_len = svb16_data_bytes(keys, need);
  std::vector<uint8_t> data;
  if (auto e = read_exact(ds.get(), in, data, data_len)) {
    return fail(err::Decompression{fmt::format("ZSTD read (values) failed: {}", *e)});
  }
  // A frame cut short (or with a broken block header) is refused before any
  // more of it is decompressed.
  if (ZSTD_isError(frame_end)) return zstd_failure(frame_end);
  MF_TRY(drain_frame(ds.get(), in));
  data.resize(data_len + 32);  // zeroed spare room lets the vector kernels run to the last value
  return decode_into_room(keys, data, need, room);
}

// The first `need` samples of a VBZ chunk of `samples` (> 0).
template <class Room>
Status decode_vbz_prefix(std::span<const uint8_t> frame, uint64_t samples, uint64_t need, Room& room) {
  const uint64_t k = svb16_key_bytes(samples);
  MF_TRY_ASSIGN(const uint64_t stream_size, vbz_stream_size(frame, samples));
  // Streaming is for frames that record their size (as the sample count
  // allows it): the decoder's window buffer is bounded by that size, never
  // by a window the frame merely declares; and the size stands in for the
  // stream's length in the check of the keys. Bytes after the frame, which a
  // whole decode reads as further frames, are left to the whole decode.
  const bool size_recorded = ZSTD_getFrameContentSize(frame.data(), frame.size()) == stream_size;
  const size_t frame_end = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  const bool bytes_after_frame = !ZSTD_isError(frame_end) && frame_end != frame.size();
  // No overflow: need <= samples and k + 2 * samples fits (checked above).
  if (size_recorded && !bytes_after_frame && stream_size >= k + 2 * need + kStreamedPrefixMargin) {
    return decode_streamed_prefix(frame, samples, stream_size, frame_end, need, room);
  }
  MF_TRY_ASSIGN(VbzStream stream, vbz_inflate(frame, stream_size));
  const std::span<const uint8_t> bytes = stream.bytes();
  if (bytes.size() < k) {
    return fail(err::Decompression{
        fmt::format("SVB16 data too short: expected at least {} bytes for keys, got {}", k, bytes.size())});
  }
  MF_TRY(decode_into_room(bytes.first(k), bytes.subspan(k), need, room));
  return check_stream_fill(bytes.first(k), samples, bytes.size());
}

// A VBZ row stating no samples must hold none: no bytes, or a frame of no
// content. A frame with content is a chunk whose sample count was lost,
// whether or not it records its size.
Status check_empty_vbz_row(const SignalRow& row) {
  if (row.size == 0) return ok();
  const unsigned long long recorded = ZSTD_getFrameContentSize(row.data, row.size);
  if (recorded != ZSTD_CONTENTSIZE_UNKNOWN && recorded != ZSTD_CONTENTSIZE_ERROR && recorded != 0) {
    return fail(err::Decompression{fmt::format(
        "VBZ chunk of 0 samples holds a stream of {} bytes; its sample count does not match its data",
        recorded)});
  }
  MF_TRY_ASSIGN(const bool empty, zstd_holds_nothing({row.data, row.size}));
  if (empty) return ok();
  return fail(err::Decompression{
      "VBZ chunk of 0 samples holds a non-empty stream; its sample count does not match its data"});
}

// The leading `max_samples` samples of the rows, each row decoded into the
// room `room` gives. Rows after the limit are never touched.
template <class Room>
Status extract(std::span<const SignalRow> rows, uint64_t max_samples, Room& room) {
  uint64_t remaining = max_samples;
  for (const SignalRow& row : rows) {
    if (remaining == 0) break;
    const uint64_t need = std::min<uint64_t>(remaining, row.samples);
    if (row.raw) {
      MF_TRY(check_raw_chunk(row));
      int16_t* dst = room(need);
      if (!dst) return fail(err::InvalidState{"decoded signal is longer than the room made for it"});
      if (need != 0) std::memcpy(dst, row.data, need * 2);
    } else if (row.samples == 0) {
      MF_TRY(check_empty_vbz_row(row));
    } else {
      if (row.size == 0) return fail(err::Decompression{"VBZ data is empty but sample_count > 0"});
      MF_TRY(decode_vbz_prefix({row.data, row.size}, row.samples, need, room));
    }
    remaining -= need;
  }
  return ok();
}

// Room at the end of a growing vector.
struct AppendRoom {
  std::vector<int16_t>& out;
  int16_t* operator()(uint64_t count) {
    const size_t start = out.size();
    out.resize(start + count);
    return out.data() + start;
  }
};

// Room in a buffer made beforehand.
struct SpanRoom {
  std::span<int16_t> out;
  uint64_t used = 0;
  int16_t* operator()(uint64_t count) {
    if (count > out.size() - used) return nullptr;
    int16_t* dst = out.data() + used;
    used += count;
    return dst;
  }
};

}  // namespace

uint64_t signal_length_bound(std::span<const SignalRow> rows, uint64_t max_samples) {
  uint64_t bound = 0;
  for (const SignalRow& row : rows) {
    if (bound >= max_samples) break;
    const uint64_t most = row_sample_bound(row);
    bound = most > UINT64_MAX - bound ? UINT64_MAX : bound + most;
  }
  return std::min(bound, max_samples);
}

Result<std::vector<int16_t>> extract_signal(std::span<const SignalRow> rows, uint64_t max_samples) {
  return catch_bad_alloc([&]() -> Result<std::vector<int16_t>> {
    std::vector<int16_t> out;
    if (max_samples == 0) return out;
    out.reserve(signal_length_bound(rows, max_samples));
    AppendRoom room{out};
    MF_TRY(extract(rows, max_samples, room));
    return out;
  });
}

Status extract_signal_into(std::span<const SignalRow> rows, uint64_t max_samples, std::span<int16_t> out) {
  SpanRoom room{out};
  MF_TRY(catch_bad_alloc([&] { return extract(rows, max_samples, room); }));
  if (room.used != out.size()) {
    return fail(err::InvalidState{
        fmt::format("signal decoded to {} samples where its rows announce {}", room.used, out.size())});
  }
  return ok();
}

Result<std::vector<int16_t>> copy_raw_chunk(const SignalRow& row) {
  MF_TRY(check_raw_chunk(row));
  return catch_bad_alloc([&]() -> Result<std::vector<int16_t>> {
    std::vector<int16_t> samples(row.samples);
    if (row.size != 0) std::memcpy(samples.data(), row.data, row.size);
    return samples;
  });
}

Result<uint64_t> vbz_chunk_size(const SignalRow& row) {
  if (!row.raw) return row.size;
  MF_TRY_ASSIGN(const std::vector<int16_t> samples, copy_raw_chunk(row));
  MF_TRY_ASSIGN(const std::vector<uint8_t> compressed, vbz_compress(samples));
  return static_cast<uint64_t>(compressed.size());
}

}  // namespace marrowfin
