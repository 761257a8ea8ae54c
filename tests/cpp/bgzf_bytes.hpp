// BGZF blocks written by zlib, independently of the library's reader, and
// the means to damage them.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace marrowfin_test {

// One BGZF block holding `n` bytes; `isize` and `crc` in place of the true
// ones when given.
inline std::string bgzf_block(const uint8_t* data, size_t n, int64_t isize = -1, int64_t crc = -1) {
  std::vector<uint8_t> body(compressBound(static_cast<uLong>(n)) + 64);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<uint8_t*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = body.data();
  z.avail_out = static_cast<uInt>(body.size());
  deflate(&z, Z_FINISH);
  body.resize(z.total_out);
  deflateEnd(&z);
  std::string out("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0", 16);
  auto put = [&](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(18 + body.size() + 8 - 1, 2);
  out.append(body.begin(), body.end());
  put(crc >= 0 ? static_cast<uint64_t>(crc) : crc32(0, data, static_cast<uInt>(n)), 4);
  put(isize >= 0 ? static_cast<uint64_t>(isize) : n, 4);
  return out;
}

inline std::string bgzf_block(const std::string& data, int64_t isize = -1, int64_t crc = -1) {
  return bgzf_block(reinterpret_cast<const uint8_t*>(data.data()), data.size(), isize, crc);
}

// The 28-byte empty block that ends a BGZF file.
inline std::string bgzf_eof() { return bgzf_block(nullptr, 0); }

// `data` in blocks of `block` bytes, with the end-of-file marker when `eof`.
inline std::string bgzf(const std::string& data, size_t block = 65280, bool eof = true) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += block) out += bgzf_block(data.substr(i, block));
  return eof ? out + bgzf_eof() : out;
}

}  // namespace marrowfin_test
