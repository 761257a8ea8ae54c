// Per-thread zstd contexts and scratch buffers of the VBZ codec: created on a
// thread's first use, freed when the thread exits. Nothing is shared between
// threads, so nothing is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <zstd.h>

namespace marrowfin {

struct ZstdCCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct ZstdDCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Scratch buffers are kept between calls only while they stay within this.
inline constexpr uint64_t kVbzScratchLimit = 1u << 20;

struct VbzEncoderState {
  std::unique_ptr<ZSTD_CCtx, ZstdCCtxFree> cctx;  // level 1, content size recorded
  std::vector<uint8_t> svb16;                     // the SVB16 stream being compressed
  std::vector<uint8_t> out;                       // zstd output before the exact-size copy
};

struct VbzDecoderState {
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> dctx;
  std::vector<uint8_t> scratch;  // decompressed SVB16 streams of up to kVbzScratchLimit bytes
};

struct VbzThreadState {
  VbzEncoderState encoder;
  VbzDecoderState decoder;
};

// The calling thread's state. One call at a time uses each half.
VbzThreadState& vbz_thread_state();

}  // namespace marrowfin
