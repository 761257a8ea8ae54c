// zstd frames made directly with zstd, for codec and extraction tests that
// need frames the library's own encoder never writes.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <vector>

namespace marrowfin_test {

// One frame of `payload`, its content size recorded or left out.
inline std::vector<uint8_t> zstd_frame(const std::vector<uint8_t>& payload, bool content_size) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  std::vector<uint8_t> out(ZSTD_compressBound(payload.size()));
  // Streaming without a pledged size leaves the content size out when asked.
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t r = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
  EXPECT_EQ(r, 0u);
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

}  // namespace marrowfin_test
