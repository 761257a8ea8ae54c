// Helpers for tests that write POD5 files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <arrow/buffer.h>

#include "core/pod5/compression/vbz.hpp"
#include "signal_gen.hpp"

namespace marrowfin_test {

inline std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A chunk's bytes as the signal table stores them: a VBZ frame, or the raw
// little-endian samples.
inline std::shared_ptr<const arrow::Buffer> chunk_bytes(const std::vector<int16_t>& samples, bool compressed) {
  if (compressed) return arrow::Buffer::FromVector(*marrowfin::vbz_compress(samples));
  std::vector<uint8_t> raw(samples.size() * 2);
  std::memcpy(raw.data(), samples.data(), raw.size());
  return arrow::Buffer::FromVector(std::move(raw));
}

inline uint64_t load_u64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace marrowfin_test
