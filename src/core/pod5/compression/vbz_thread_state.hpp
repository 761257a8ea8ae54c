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

// A byte buffer that is not cleared when it grows: whoever fills it
// overwrites what they use, and clearing would cost a pass over it.
struct ScratchBuffer {
  std::unique_ptr<uint8_t[]> data;
  uint64_t capacity = 0;

  // Room for n bytes; earlier contents are not kept.
  uint8_t* reserve(uint64_t n) {
    if (n > capacity) {
      data.reset();
      capacity = 0;
      data = std::make_unique_for_overwrite<uint8_t[]>(n);
      capacity = n;
    }
    return data.get();
  }
};

struct VbzDecoderState {
  std::unique_ptr<ZSTD_DCtx, ZstdDCtxFree> dctx;
  ScratchBuffer scratch;  // decompressed SVB16 streams of up to kVbzScratchLimit bytes
};

struct VbzThreadState {
  VbzEncoderState encoder;
  VbzDecoderState decoder;
};

// The calling thread's state. One call at a time uses each half.
VbzThreadState& vbz_thread_state();

}  // namespace marrowfin
