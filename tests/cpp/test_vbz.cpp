/*
 * Checks the SVB16 coder, which stores each sample as a zigzagged delta of one or two bytes with
 * one key bit telling which, and the VBZ layer, which wraps that stream in a zstd frame. The
 * portable kernel is the reference: its streams are pinned by hand-worked bytes, then the other
 * kernels are compared with it on round trips, byte counts and arbitrary input. VBZ tests go
 * through vbz_compress and vbz_decompress and open frames with zstd alone to see the stream
 * inside. Some also look into the calling thread's reusable buffers or measure the largest
 * allocation, so they must run on the thread that does the coding.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "alloc_probe.hpp"
#include "core/pod5/compression/svb16/svb16.hpp"
#include "core/pod5/compression/vbz.hpp"
#include "core/pod5/compression/vbz_thread_state.hpp"
#include "signal_gen.hpp"
#include "zstd_frame.hpp"

using namespace marrowfin;
using marrowfin_test::mixed_samples;
using marrowfin_test::random_walk;
using marrowfin_test::zstd_frame;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(Svb16Kernel kernel, const std::vector<int16_t>& samples) {
  // The encoder writes through a bare pointer, so the buffer first gets the worst-case size and is
  // then cut to the length the encoder returns.
  Bytes out(svb16_encode_capacity(samples.size()));
  out.resize(svb16_encode(kernel, samples, out.data()));
  return out;
}

// Decodes a whole stream with one kernel; key and data sections each in a
// buffer of exactly their length, so that a read past either shows up
// under AddressSanitizer.
Result<std::vector<int16_t>> decode_stream(Svb16Kernel kernel, const Bytes& stream, uint64_t count,
                                           uint64_t key_len) {
  const Bytes keys(stream.begin(), stream.begin() + static_cast<long>(key_len));
  const Bytes data(stream.begin() + static_cast<long>(key_len), stream.end());
  // The decoder gets only a pointer to the output, so all count elements must exist before the
  // call.
  std::vector<int16_t> out(count);
  MF_TRY(svb16_decode_into(kernel, keys, data, count, out.data()));
  return out;
}

// The frame's decompressed bytes, by zstd alone.
Bytes zstd_content(const Bytes& frame) {
  // Works only for frames that record their content size. The unknown and error results are values
  // close to 2^64, for which the vector constructor would throw.
  const unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  Bytes out(size);
  EXPECT_EQ(ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size()), size);
  return out;
}

// Turns success into "ok" and failure into its text, so one string comparison covers both the
// outcome and the exact wording.
std::string message(const Status& s) { return s ? "ok" : s.error().message(); }
template <class T>
std::string message(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(Svb16, WorkedExamplesOnEveryEncoder) {
  for (auto kernel : {Svb16Kernel::Portable, Svb16Kernel::Ssse3}) {
    // Skips just this kernel, so the portable one is still checked on a processor without SSSE3.
    if (!svb16_kernel_supported(kernel)) continue;
    // Deltas 0, 1, -2, 301 zigzag to 0, 2, 3, 602. Only 602 (0x025A) needs two bytes, stored low
    // byte first as 5A 02, so key bit 3 is set and the key is 0x08.
    EXPECT_EQ(encode(kernel, {0, 1, -1, 300}), (Bytes{0x08, 0x00, 0x02, 0x03, 0x5A, 0x02}));
    // Deltas wrap at 16 bits: 32767 zigzags to 65534 (FE FF), and the step down to -32768 is
    // -65535, which wraps to 1 and zigzags to the single byte 02.
    EXPECT_EQ(encode(kernel, {32767, -32768}), (Bytes{0x01, 0xFE, 0xFF, 0x02}));
    // Nine samples: two key bytes, only bit 0 of the second one in use.
    Bytes nine = encode(kernel, {0, 0, 0, 0, 0, 0, 0, 0, 1000});
    EXPECT_EQ(nine, (Bytes{0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x07}));
  }
}

TEST(Svb16, EncodersAgreeByteForByte) {
  if (!svb16_kernel_supported(Svb16Kernel::Ssse3)) GTEST_SKIP();
  // The lengths fall on and around multiples of 8 and 16, where a key byte fills up or a 16-byte
  // vector step leaves a remainder.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 1000, 100003}) {
    for (uint32_t seed : {1u, 2u}) {
      auto samples = seed == 1 ? mixed_samples(n, seed) : random_walk(n, seed);
      EXPECT_EQ(encode(Svb16Kernel::Ssse3, samples), encode(Svb16Kernel::Portable, samples)) << n;
    }
  }
}

TEST(Svb16, ErrorsNameTheMissingPart) {
  std::vector<int16_t> out(16);
  // One key byte serves eight samples, so 1 sample needs one key byte and 9 samples need two. The
  // key length is checked before the data.
  EXPECT_EQ(message(svb16_decode_into(Bytes{}, Bytes{1}, 1, out.data())),
            "Decompression error: SVB16 key section too short: expected at least 1 bytes, got 0");
  EXPECT_EQ(message(svb16_decode_into(Bytes{0x00}, Bytes(8, 0), 9, out.data())),
            "Decompression error: SVB16 key section too short: expected at least 2 bytes, got 1");
  EXPECT_EQ(message(svb16_decode_into(Bytes{0x00}, Bytes{}, 1, out.data())),
            "Decompression error: SVB16 data truncated: expected 1-byte value");
  // The key marks a wide value but a single byte is left, so the error names the width that the
  // key asked for.
  EXPECT_EQ(message(svb16_decode_into(Bytes{0x01}, Bytes{5}, 1, out.data())),
            "Decompression error: SVB16 data truncated: expected 2-byte value");
  // The allocating form reports the same before making room for the count.
  EXPECT_EQ(message(svb16_decode(Bytes(1u << 20, 0), Bytes{1, 2}, 1u << 23)),
            "Decompression error: SVB16 data truncated: expected 1-byte value");
  // Key 0x04 makes samples 0 and 1 narrow and sample 2 wide. The first two use up both data bytes,
  // so the wide one finds none.
  EXPECT_EQ(message(svb16_decode(Bytes{0x04}, Bytes{1, 2}, 3)),
            "Decompression error: SVB16 data truncated: expected 2-byte value");
}

TEST(Svb16, DataBytesCountsWideValues) {
  // The size is one byte per sample plus one for each key bit set among the first count bits. For
  // 9 samples that is 9 + 8 + 1 = 18; bits past the count must not be added, as with 3 samples,
  // where only three bits of 0xFF count.
  const Bytes keys{0xFF, 0x01, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03};
  EXPECT_EQ(svb16_data_bytes(keys, 0), 0u);
  EXPECT_EQ(svb16_data_bytes(keys, 3), 6u);
  EXPECT_EQ(svb16_data_bytes(keys, 9), 18u);
  EXPECT_EQ(svb16_data_bytes(keys, 24), 24u + 10u);
  EXPECT_EQ(svb16_data_bytes(keys, 80), 80u + 8 + 1 + 1 + 48 + 2);
}

class Svb16Kernels : public ::testing::TestWithParam<Svb16Kernel> {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so no unsupported instruction is
    // reached.
    if (!svb16_kernel_supported(GetParam())) GTEST_SKIP() << "processor lacks this instruction set";
  }
};

INSTANTIATE_TEST_SUITE_P(Every, Svb16Kernels,
                         ::testing::Values(Svb16Kernel::Portable, Svb16Kernel::Ssse3, Svb16Kernel::Avx2),
                         [](const auto& info) {
                           switch (info.param) {
                             case Svb16Kernel::Portable:
                               return "Portable";
                             case Svb16Kernel::Ssse3:
                               return "Ssse3";
                             default:
                               return "Avx2";
                           }
                         });

TEST_P(Svb16Kernels, RoundTripsAroundGroupBoundaries) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (size_t n : {47, 48, 49, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025}) {
    lengths.push_back(n);
  }
  for (size_t n : lengths) {
    for (uint32_t seed = 0; seed < 4; ++seed) {
      auto samples = mixed_samples(n, seed * 1000 + static_cast<uint32_t>(n));
      // The portable encoder makes every stream here, so a mismatch points to the decoder under
      // test and not to a vector encoder.
      Bytes stream = encode(Svb16Kernel::Portable, samples);
      auto back = decode_stream(GetParam(), stream, n, svb16_key_bytes(n));
      ASSERT_TRUE(back) << back.error().message();
      ASSERT_EQ(*back, samples) << "n=" << n << " seed=" << seed;
    }
  }
}

TEST_P(Svb16Kernels, RoundTripsLongSignals) {
  for (size_t n : {100000, 1000003}) {
    auto samples = random_walk(n, static_cast<uint32_t>(n));
    Bytes stream = encode(Svb16Kernel::Portable, samples);
    auto back = decode_stream(GetParam(), stream, n, svb16_key_bytes(n));
    ASSERT_TRUE(back);
    ASSERT_EQ(*back, samples);
  }
}

TEST_P(Svb16Kernels, DecodesALeadingPartWithSlackAroundIt) {
  auto samples = mixed_samples(300, 7);
  Bytes stream = encode(Svb16Kernel::Portable, samples);
  // 300 samples take 38 key bytes, which have room for 304, so the last one already holds four
  // unused bits.
  const uint64_t k = svb16_key_bytes(300);
  Bytes keys(stream.begin(), stream.begin() + static_cast<long>(k));
  keys.push_back(0xFF);  // a key section longer than needed
  Bytes data(stream.begin() + static_cast<long>(k), stream.end());
  data.insert(data.end(), 40, 0xAB);  // trailing bytes
  // Each value is a delta from the one before it, so a prefix decodes without the rest. The extra
  // 0xFF key and the 0xAB bytes must neither alter the output nor cause an error.
  for (uint64_t count : {0, 1, 8, 16, 17, 100, 299, 300}) {
    std::vector<int16_t> out(count);
    ASSERT_TRUE(svb16_decode_into(GetParam(), keys, data, count, out.data()));
    EXPECT_EQ(out, std::vector<int16_t>(samples.begin(), samples.begin() + static_cast<long>(count)));
  }
}

// Key sections of every length around the 16- and 32-byte steps (and past
// the 31 steps a lane can count), at every alignment, mostly ones or not.
TEST_P(Svb16Kernels, DataBytesMatchThePortableCount) {
  std::mt19937 rng(7);
  // 992 bytes are 31 steps of 32. With up to 8 set bits per byte, 31 steps add up to 248, which
  // fits an 8-bit lane, while a 32nd could reach 256 and wrap to 0.
  for (const uint64_t len : {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 991, 992, 993, 1024, 125000}) {
    for (const uint64_t offset : {0, 1, 7, 31}) {
      // The extra byte holds the key bits of the three samples beyond 8 * len in the second count.
      Bytes keys(offset + len + 1);
      // For odd lengths two draws are ORed, which sets about three quarters of the bits instead of
      // half.
      for (auto& b : keys) b = static_cast<uint8_t>(len % 2 ? rng() | rng() : rng());
      const std::span<const uint8_t> section = std::span<const uint8_t>(keys).subspan(offset);
      for (const uint64_t count : {8 * len, 8 * len + 3}) {
        EXPECT_EQ(svb16_data_bytes(GetParam(), section, count),
                  svb16_data_bytes(Svb16Kernel::Portable, section, count))
            << len << " " << offset << " " << count;
      }
    }
  }
  const Bytes all(125000, 0xFF);
  // Every one of the 1,000,000 samples is wide, so the total is 2,000,000 bytes, the largest these
  // keys can give.
  EXPECT_EQ(svb16_data_bytes(GetParam(), all, 8 * all.size()), 16 * all.size());
}

// Arbitrary keys and data, often too short: every kernel must give exactly
// what the portable rule gives, samples and error alike.
TEST_P(Svb16Kernels, MatchesThePortableRuleOnArbitraryBytes) {
  std::mt19937 rng(99);
  for (int iter = 0; iter < 3000; ++iter) {
    const uint64_t count = rng() % 200;
    const uint64_t k = svb16_key_bytes(count);
    Bytes keys(k);
    const unsigned density = rng() % 4;  // share of wide values: none .. most
    for (auto& b : keys) {
      b = static_cast<uint8_t>(rng());
      // Density 0 clears every key bit and density 1 ANDs two draws, leaving about a quarter set;
      // for 2 and 3 the single draw stays, with about half set.
      if (density == 0) b = 0;
      if (density == 1) b &= static_cast<uint8_t>(rng());
    }
    const uint64_t full = svb16_data_bytes(keys, count);
    // About a third of the cases get a length from 0 to full, mostly too short; the others get the
    // full length plus up to 39 spare bytes.
    const uint64_t len = (rng() % 3 == 0) ? rng() % (full + 1) : full + rng() % 40;
    Bytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    std::vector<int16_t> want(count, 0x5555), got(count, 0x5555);
    const Status w = svb16_decode_into(Svb16Kernel::Portable, keys, data, count, want.data());
    const Status g = svb16_decode_into(GetParam(), keys, data, count, got.data());
    ASSERT_EQ(message(g), message(w)) << "iter " << iter;
    // Samples are compared only on success, so what a kernel wrote before reporting an error is
    // free to differ.
    if (w) {
      ASSERT_EQ(got, want) << "iter " << iter;
    }
  }
}

TEST(Vbz, WorkedExampleFrame) {
  const std::vector<int16_t> samples{0, 1, -1, 300};
  auto frame = vbz_compress(samples);
  ASSERT_TRUE(frame);
  // One key byte and five data bytes: the frame holds the bare SVB16 stream with no header of its
  // own.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame->data(), frame->size()), 6u);
  EXPECT_EQ(zstd_content(*frame), (Bytes{0x08, 0x00, 0x02, 0x03, 0x5A, 0x02}));
  auto back = vbz_decompress(*frame, 4);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, samples);
}

TEST(Vbz, ZeroSamples) {
  auto frame = vbz_compress({});
  ASSERT_TRUE(frame);
  // No samples give no bytes at all, not an empty zstd frame. In return, a count of 0 succeeds
  // whatever the bytes are, while empty input with a count above 0 is an error.
  EXPECT_TRUE(frame->empty());
  for (const Bytes& bytes : {Bytes{}, Bytes{1, 2, 3}}) {
    auto back = vbz_decompress(bytes, 0);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->empty());
  }
  EXPECT_EQ(message(vbz_decompress(Bytes{}, 5)),
            "Decompression error: VBZ data is empty but sample_count > 0");
}

TEST(Vbz, RoundTripsManyLengths) {
  for (size_t n : {1, 7, 8, 9, 15, 16, 17, 40, 1000, 65536, 250001}) {
    auto samples = n < 100 ? mixed_samples(n, 3) : random_walk(n, 3);
    auto frame = vbz_compress(samples);
    ASSERT_TRUE(frame);
    EXPECT_EQ(zstd_content(*frame), encode(Svb16Kernel::Portable, samples)) << n;
    auto back = vbz_decompress(*frame, n);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, samples) << n;
  }
}

TEST(Vbz, CountErrors) {
  auto frame = vbz_compress(std::vector<int16_t>{0, 1, -1, 300});
  ASSERT_TRUE(frame);
  // Five samples still need just one key byte, and bit 4 of 0x08 is clear, so the missing fifth
  // value is reported as a 1-byte one.
  EXPECT_EQ(message(vbz_decompress(*frame, 5)),
            "Decompression error: SVB16 data truncated: expected 1-byte value");
  // A smaller count gives the leading samples.
  auto lead = vbz_decompress(*frame, 3);
  ASSERT_TRUE(lead);
  EXPECT_EQ(*lead, (std::vector<int16_t>{0, 1, -1}));
  // A stream shorter than its key section.
  EXPECT_EQ(message(vbz_decompress(zstd_frame(Bytes{1, 2}, true), 100)),
            "Decompression error: SVB16 data too short: expected at least 13 bytes for keys, got 2");
  // The expected text is taken from zstd at run time for the same bytes, so the test doesn't
  // depend on zstd's wording.
  EXPECT_EQ(message(vbz_decompress(Bytes(16, 7), 4)),
            "Decompression error: ZSTD decompression failed: " +
                std::string(ZSTD_getErrorName(ZSTD_decompress(nullptr, 0, Bytes(16, 7).data(), 16))));
  // Twice this count no longer fits in 64 bits, so it has to be refused before any stream size is
  // worked out from it.
  EXPECT_EQ(message(vbz_decompress(*frame, UINT64_MAX)),
            "Decompression error: sample count 18446744073709551615 is too large for a VBZ chunk");
}

TEST(Vbz, FrameWithoutContentSizeDecodes) {
  auto samples = random_walk(5000, 11);
  Bytes frame = zstd_frame(encode(Svb16Kernel::Portable, samples), false);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  // With no recorded size, the result is the upper bound where every sample is wide: 625 + 10000 =
  // 10625 bytes.
  EXPECT_EQ(*vbz_stream_size(frame, 5000), svb16_key_bytes(5000) + 10000);
  auto back = vbz_decompress(frame, 5000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, samples);
}

// A recorded size is used when it lies between K + n (all values narrow) and K + 2n (all wide), K
// being the key bytes for n samples. Otherwise the size falls back to K + 2n, as for 44 samples,
// where 100 is above 94 and the result is 94.
TEST(Vbz, StreamSizeTrustsOnlyAPlausibleContentSize) {
  Bytes frame = zstd_frame(Bytes(100, 0), true);        // records 100
  EXPECT_EQ(*vbz_stream_size(frame, 80), 100u);         // in [10 + 80, 10 + 160]
  EXPECT_EQ(*vbz_stream_size(frame, 88), 100u);         // K + n = 99
  EXPECT_EQ(*vbz_stream_size(frame, 44), 6u + 88);      // K + 2n = 94 < 100
  EXPECT_EQ(*vbz_stream_size(frame, 90), 12u + 180);    // K + n = 102 > 100
  EXPECT_EQ(*vbz_stream_size(Bytes{1, 2, 3}, 8), 17u);  // header unreadable
}

TEST(Vbz, LargeChunkFreesTheEncoderScratch) {
  // This is the state of the current thread, the one the vbz_compress calls below work with.
  VbzEncoderState& enc = vbz_thread_state().encoder;
  ASSERT_TRUE(vbz_compress(random_walk(1000, 1)));
  EXPECT_GT(enc.svb16.capacity(), 0u);  // small chunks keep their scratch
  EXPECT_GT(enc.out.capacity(), 0u);
  auto big = random_walk(600000, 2);
  auto frame = vbz_compress(big);
  ASSERT_TRUE(frame);
  EXPECT_EQ(enc.svb16.capacity(), 0u);
  EXPECT_EQ(enc.out.capacity(), 0u);
  auto small = random_walk(2000, 3);
  auto next = vbz_compress(small);
  ASSERT_TRUE(next);
  EXPECT_EQ(*vbz_decompress(*next, 2000), small);
  // The big frame is decoded after another compression has run, which shows that a returned frame
  // doesn't share memory with the encoder's buffers.
  EXPECT_EQ(*vbz_decompress(*frame, 600000), big);
}

TEST(Vbz, DecoderScratchIsReusedAndSurvivesFailures) {
  VbzDecoderState& dec = vbz_thread_state().decoder;
  auto frame = vbz_compress(random_walk(20000, 4));
  ASSERT_TRUE(frame);
  ASSERT_TRUE(vbz_decompress(*frame, 20000));
  EXPECT_GE(dec.scratch.capacity, 20000u);
  const uint8_t* buffer = dec.scratch.data.get();
  // 20001 samples need 2501 key bytes instead of 2500, so the first data byte is read as a key and
  // the values no longer line up.
  EXPECT_FALSE(vbz_decompress(*frame, 20001));  // fails after decompression
  Bytes cut(frame->begin(), frame->end() - 3);
  EXPECT_FALSE(vbz_decompress(cut, 20000));  // fails inside zstd
  // An unchanged address means that neither failure released or replaced the buffer; the next good
  // call must then use it again.
  EXPECT_EQ(dec.scratch.data.get(), buffer);
  ASSERT_TRUE(vbz_decompress(*frame, 20000));
  EXPECT_EQ(dec.scratch.data.get(), buffer);
  // A stream over 1 MiB gets a buffer of its own.
  auto big = random_walk(1000000, 5);
  // A million samples take at least 125,000 + 1,000,000 bytes, which is above 1 MiB (1,048,576)
  // even if every value is narrow.
  auto big_frame = vbz_compress(big);
  ASSERT_TRUE(big_frame);
  EXPECT_EQ(*vbz_decompress(*big_frame, big.size()), big);
  EXPECT_EQ(dec.scratch.data.get(), buffer);
}

TEST(Vbz, ThreadsWorkIndependently) {
  std::vector<std::thread> threads;
  // Each thread adds only to its own element and the vector never grows while they run, so no lock
  // is needed; the totals are read after the joins.
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 20; ++i) {
        const size_t n = 3000 + static_cast<size_t>(t * 977 + i * 31);
        auto samples = random_walk(n, static_cast<uint32_t>(t * 100 + i));
        auto frame = vbz_compress(samples);
        // A failed compression can't count as good: samples holds at least 3000 values, which an
        // empty result doesn't equal.
        auto back = frame ? vbz_decompress(*frame, samples.size()) : Result<std::vector<int16_t>>{};
        good[static_cast<size_t>(t)] += back && *back == samples;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int g : good) EXPECT_EQ(g, 20);
}

namespace {

// A 17-byte frame that records `content_size` and holds one RLE block of
// 128 KiB zero bytes: it claims far more than its bytes can carry.
Bytes forged_rle_frame(uint64_t content_size) {
  Bytes f{0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // magic; single segment, 8-byte content size
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<uint8_t>(content_size >> (8 * i)));
  // The fields combine to 0x100003, written low byte first as 03 00 10. The single byte pushed
  // after them is the one the block repeats.
  const uint32_t block = 1u | (1u << 1) | (131072u << 3);  // last, RLE, size
  f.push_back(static_cast<uint8_t>(block));
  f.push_back(static_cast<uint8_t>(block >> 8));
  f.push_back(static_cast<uint8_t>(block >> 16));
  f.push_back(0x00);
  return f;
}

}  // namespace

TEST(Vbz, HostileCountsFailWithoutHugeAllocations) {
  const uint64_t n = uint64_t{1} << 31;
  // K is 2^28 here, so the claim is 2,415,931,449 bytes. It passes the plausibility check, yet the
  // frame expands to only 131,072.
  const uint64_t plausible = svb16_key_bytes(n) + n + 12345;  // inside [K + n, K + 2n]
  Bytes frame = forged_rle_frame(plausible);
  ASSERT_EQ(*vbz_stream_size(frame, n), plausible);
  marrowfin_test::LargestAllocation probe;
  auto r = vbz_decompress(frame, n);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<err::Decompression>()) << r.error().message();
  // The bound of 4 MiB holds only if neither the claimed stream size nor the 4 GiB of output
  // samples is allocated up front.
  EXPECT_LT(probe.bytes(), size_t{4} << 20);

  // A small real chunk read with a giant count.
  auto small = vbz_compress(random_walk(100, 5));
  ASSERT_TRUE(small);
  auto r2 = vbz_decompress(*small, n);
  EXPECT_EQ(message(r2),
            "Decompression error: SVB16 data too short: expected at least 268435456 bytes for keys, got " +
                std::to_string(zstd_content(*small).size()));
  EXPECT_LT(probe.bytes(), size_t{4} << 20);
}

TEST(Vbz, ZeroRunFrameNeedsItsBytesForEverySample) {
  // 128 KiB of zero bytes decode to zero samples: K keys, then one byte each.
  Bytes frame = forged_rle_frame(131072);
  // This gives 116508 samples with 14564 key bytes, together exactly 131072, so the last sample
  // takes the last byte.
  const uint64_t fits = 131072 * 8 / 9;  // K + n <= 131072
  auto ok_result = vbz_decompress(frame, fits);
  ASSERT_TRUE(ok_result) << ok_result.error().message();
  EXPECT_EQ(*ok_result, std::vector<int16_t>(fits, 0));
  marrowfin_test::LargestAllocation probe;
  EXPECT_EQ(message(vbz_decompress(frame, 1000000)),
            "Decompression error: SVB16 data truncated: expected 1-byte value");
  // The keys for 1,000,000 samples take 125,000 bytes and leave 6072 for data. The output alone
  // would be 2,000,000 bytes, so the shortage must be found before it is allocated.
  EXPECT_LT(probe.bytes(), size_t{1} << 20);
}

TEST(Vbz, ZstdDecompressThreadLocalFillsTheGivenBuffer) {
  const Bytes payload(5000, 0x42);
  const Bytes frame = zstd_frame(payload, true);
  Bytes out{1, 2, 3};
  // The old three bytes are replaced, not appended to, and the vector ends up with the size of the
  // payload.
  ASSERT_TRUE(zstd_decompress_thread_local(frame, 5000, out));
  EXPECT_EQ(out, payload);
  EXPECT_EQ(message(zstd_decompress_thread_local(frame, 4999, out)),
            "Decompression error: ZSTD decompression failed: Destination buffer is too small");
  // A failed call leaves the buffer empty, so neither the earlier payload nor a partial one
  // remains in it.
  EXPECT_TRUE(out.empty());
}
