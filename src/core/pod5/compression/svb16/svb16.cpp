// SVB16 entry points: kernel choice, argument checks and error values.
#include "core/pod5/compression/svb16/svb16.hpp"

#include <fmt/format.h>

#include "core/pod5/compression/svb16/kernels.hpp"
#include "core/util/bit_count.hpp"
#include "core/util/cpu_features.hpp"

namespace marrowfin {

Svb16Kernel svb16_best_kernel() {
  static const Svb16Kernel kernel = [] {
    const CpuFeatures& cpu = cpu_features();
    // Widest set first: a processor with AVX2 also has SSSE3, so the opposite order would never
    // pick AVX2.
    if (cpu.avx2) return Svb16Kernel::Avx2;
    if (cpu.ssse3) return Svb16Kernel::Ssse3;
    return Svb16Kernel::Portable;
  }();
  return kernel;
}

// Relies on the kernels forming a ladder, where the best one implies all those below it: with
// Ssse3 as best, Ssse3 and Portable are accepted and Avx2 is refused.
bool svb16_kernel_supported(Svb16Kernel kernel) {
  switch (svb16_best_kernel()) {
    case Svb16Kernel::Avx2:
      return true;
    case Svb16Kernel::Ssse3:
      return kernel != Svb16Kernel::Avx2;
    case Svb16Kernel::Portable:
      return kernel == Svb16Kernel::Portable;
  }
  return false;
}

uint64_t svb16_data_bytes(Svb16Kernel kernel, std::span<const uint8_t> keys, uint64_t count) {
  const uint64_t whole = count / 8;
  uint64_t ones = 0;
  switch (kernel) {
    case Svb16Kernel::Avx2:
      ones = svb16::detail::count_ones_avx2(keys.data(), whole);
      break;
    case Svb16Kernel::Ssse3:
      ones = svb16::detail::count_ones_ssse3(keys.data(), whole);
      break;
    case Svb16Kernel::Portable:
      ones = svb16::detail::count_ones_portable(keys.data(), whole);
      break;
  }
  // The mask drops key bits beyond `count` in the last, partly used byte. For count = 11 and keys
  // FF 05, the whole byte gives 8 ones and the low three bits of 05 give 2, so the result is 11 +
  // 10 = 21. When count is a multiple of 8 there may be no byte at keys[whole], so it is not read.
  if (count % 8 != 0) {
    const unsigned mask = (1u << (count % 8)) - 1;
    ones += bit_count(keys[whole] & mask);
  }
  return count + ones;
}

uint64_t svb16_data_bytes(std::span<const uint8_t> keys, uint64_t count) {
  return svb16_data_bytes(svb16_best_kernel(), keys, count);
}

namespace {

// The decode kernels receive the keys as a bare pointer without a length, so this must pass before
// any of them runs.
Status key_check(std::span<const uint8_t> keys, uint64_t count) {
  const uint64_t need = svb16_key_bytes(count);
  if (keys.size() < need) {
    return fail(err::Decompression{
        fmt::format("SVB16 key section too short: expected at least {} bytes, got {}", need, keys.size())});
  }
  return ok();
}

}  // namespace

Status svb16_decode_into(Svb16Kernel kernel, std::span<const uint8_t> keys, std::span<const uint8_t> data,
                         uint64_t count, int16_t* out) {
  MF_TRY(key_check(keys, count));
  svb16::detail::DecodeCursor c;
  // The kernels run from widest to narrowest on one shared cursor, each resuming where the last
  // stopped. With ample data, 30 values split into 16 by AVX2, 8 by SSSE3 and 6 by the portable
  // loop.
  if (kernel == Svb16Kernel::Avx2) {
    svb16::detail::decode_groups_avx2(keys.data(), data.data(), data.size(), count, out, c);
  }
  if (kernel != Svb16Kernel::Portable) {
    svb16::detail::decode_groups_ssse3(keys.data(), data.data(), data.size(), count, out, c);
  }
  // Runs for every kernel choice: the vector loops stop quietly when their load window no longer
  // fits the data, so the tail and any truncation are left to this call.
  switch (svb16::detail::decode_rest_portable(keys.data(), data.data(), data.size(), count, out, c)) {
    case svb16::detail::DecodeEnd::Done:
      return ok();
    case svb16::detail::DecodeEnd::TruncatedOneByte:
      return fail(err::Decompression{"SVB16 data truncated: expected 1-byte value"});
    case svb16::detail::DecodeEnd::TruncatedTwoByte:
      return fail(err::Decompression{"SVB16 data truncated: expected 2-byte value"});
  }
  return ok();
}

Status svb16_decode_into(std::span<const uint8_t> keys, std::span<const uint8_t> data, uint64_t count,
                         int16_t* out) {
  return svb16_decode_into(svb16_best_kernel(), keys, data, count, out);
}

Status svb16_precheck(std::span<const uint8_t> keys, std::span<const uint8_t> data, uint64_t count) {
  MF_TRY(key_check(keys, count));
  if (count <= data.size()) return ok();
  // Too few bytes for `count` values: decoding one value more than there are
  // bytes fails at the same value as decoding all of them would.
  std::vector<int16_t> probe(data.size() + 1);
  // The probe's size follows the data, not `count`: 5 data bytes with a claimed million values
  // decode only 6. Here count is at least probe.size(), so the keys already checked suffice.
  MF_TRY(svb16_decode_into(Svb16Kernel::Portable, keys, data, probe.size(), probe.data()));
  return ok();  // unreachable: probe.size() values cannot fit in data.size() bytes
}

Result<std::vector<int16_t>> svb16_decode(std::span<const uint8_t> keys, std::span<const uint8_t> data,
                                          uint64_t count) {
  // Must come before the allocation: once it passes, `count` is at most data.size(), so a bogus
  // count cannot request a huge vector.
  MF_TRY(svb16_precheck(keys, data, count));
  std::vector<int16_t> out(count);
  MF_TRY(svb16_decode_into(keys, data, count, out.data()));
  return out;
}

uint64_t svb16_encode(Svb16Kernel kernel, std::span<const int16_t> samples, uint8_t* out) {
  const uint64_t n = samples.size();
  uint8_t* keys = out;
  // The key section's size depends only on n, so the data's start is known up front and both
  // sections are filled in one pass.
  uint8_t* data = out + svb16_key_bytes(n);
  svb16::detail::EncodeCursor c;
  // Avx2 takes this branch too, as the encoder's only vector form is the SSSE3 one.
  if (kernel != Svb16Kernel::Portable) {
    svb16::detail::encode_groups_ssse3(samples.data(), n, keys, data, c);
  }
  // Finishes what the groups of 8 left, or does everything for Portable; c.pos then counts data
  // bytes only, so the key bytes are added to the returned length.
  svb16::detail::encode_rest_portable(samples.data(), n, keys, data, c);
  return svb16_key_bytes(n) + c.pos;
}

uint64_t svb16_encode(std::span<const int16_t> samples, uint8_t* out) {
  return svb16_encode(svb16_best_kernel(), samples, out);
}

}  // namespace marrowfin
