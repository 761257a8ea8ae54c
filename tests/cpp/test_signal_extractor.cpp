#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <vector>

#include "alloc_probe.hpp"
#include "core/pod5/compression/svb16/svb16.hpp"
#include "core/pod5/compression/vbz.hpp"
#include "core/pod5/reader/signal_extractor.hpp"
#include "signal_gen.hpp"
#include "zstd_frame.hpp"

using namespace marrowfin;
using marrowfin_test::random_walk;
using marrowfin_test::zstd_frame;

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Rows borrow their bytes; the test keeps them alive here.
struct Chunks {
  std::vector<Bytes> store;
  std::vector<SignalRow> rows;

  void vbz(const Samples& s) { add(*vbz_compress(s), static_cast<uint32_t>(s.size()), false); }
  void raw(const Samples& s) {
    Bytes b(s.size() * 2);
    if (!s.empty()) std::memcpy(b.data(), s.data(), b.size());
    add(std::move(b), static_cast<uint32_t>(s.size()), true);
  }
  void add(Bytes bytes, uint32_t samples, bool is_raw) {
    store.push_back(std::move(bytes));
    rows.push_back(SignalRow{nullptr, 0, ReadId{}, samples, is_raw});
    // Re-point every row: the store may have moved.
    for (size_t i = 0; i < rows.size(); ++i) {
      rows[i].data = store[i].empty() ? nullptr : store[i].data();
      rows[i].size = store[i].size();
    }
  }
};

Samples concat(std::initializer_list<const Samples*> parts) {
  Samples out;
  for (const Samples* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

Samples head(const Samples& s, size_t n) { return Samples(s.begin(), s.begin() + static_cast<long>(n)); }

template <class T>
std::string message(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

}  // namespace

TEST(ExtractSignal, ZeroLimitTouchesNoRow) {
  Chunks c;
  c.add(Bytes{1, 2, 3}, 100, false);  // not a frame
  c.add(Bytes{1, 2, 3}, 100, true);   // wrong length
  c.add(Bytes{}, 5, false);           // empty with samples
  auto r = extract_signal(c.rows, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(ExtractSignal, StopsAtTheLimitWithoutReadingLaterRows) {
  for (bool raw : {false, true}) {
    const Samples a = random_walk(100, 1), b = random_walk(50, 2);
    Chunks c;
    raw ? c.raw(a) : c.vbz(a);
    raw ? c.raw(b) : c.vbz(b);
    c.add(Bytes{9, 9, 9}, 70, raw);  // corrupt, never reached
    auto r = extract_signal(c.rows, 120);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, head(concat({&a, &b}), 120));
    EXPECT_FALSE(extract_signal(c.rows, 151));
  }
}

TEST(ExtractSignal, EveryLimitGivesTheLeadingSamples) {
  const Samples a = random_walk(100, 3), b = random_walk(37, 4), d = random_walk(64, 6);
  const Samples none;
  Chunks c;
  c.vbz(a);
  c.raw(b);
  c.vbz(none);
  c.add(Bytes{}, 0, false);  // no samples and no bytes: nothing to decode
  c.vbz(d);
  const Samples all = concat({&a, &b, &d});
  for (uint64_t limit : std::vector<uint64_t>{1, 99, 100, 101, 137, 138, 200, 201, 500, UINT64_MAX}) {
    auto r = extract_signal(c.rows, limit);
    ASSERT_TRUE(r) << limit << ": " << r.error().message();
    EXPECT_EQ(*r, head(all, std::min<uint64_t>(limit, all.size()))) << limit;
  }
}

TEST(ExtractSignal, RowErrors) {
  Chunks empty_vbz;
  empty_vbz.add(Bytes{}, 5, false);
  EXPECT_EQ(message(extract_signal(empty_vbz.rows, UINT64_MAX)),
            "Decompression error: VBZ data is empty but sample_count > 0");

  Chunks odd_raw;
  odd_raw.add(Bytes(9, 0), 4, true);
  const std::string want = "Invalid state: uncompressed signal chunk has 9 bytes for 4 samples";
  EXPECT_EQ(message(extract_signal(odd_raw.rows, UINT64_MAX)), want);
  EXPECT_EQ(message(extract_signal(odd_raw.rows, 1)), want);  // checked even when only a part is needed
  EXPECT_EQ(message(copy_raw_chunk(odd_raw.rows[0])), want);
  EXPECT_EQ(message(vbz_chunk_size(odd_raw.rows[0])), want);
}

class LargeChunk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signal_ = new Samples(random_walk(1000000, 8));
    frame_ = new Bytes(*vbz_compress(*signal_));
  }
  static void TearDownTestSuite() {
    delete signal_;
    delete frame_;
  }
  static Result<Samples> extract(const Bytes& frame, uint64_t limit) {
    Chunks c;
    c.add(frame, 1000000, false);
    return extract_signal(c.rows, limit);
  }
  static Samples* signal_;
  static Bytes* frame_;
};
Samples* LargeChunk::signal_ = nullptr;
Bytes* LargeChunk::frame_ = nullptr;

TEST_F(LargeChunk, PrefixesMatchAFullDecode) {
  auto full = vbz_decompress(*frame_, 1000000);
  ASSERT_TRUE(full);
  ASSERT_EQ(*full, *signal_);
  for (uint64_t limit : {1000, 990000, 1000000}) {
    auto r = extract(*frame_, limit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, head(*full, limit)) << limit;
  }
}

// A small limit streams only the start of the frame, a large one decodes
// the whole frame; a frame missing its end, or with bytes after it, fails
// either way, as a full decode does.
TEST_F(LargeChunk, AFrameThatIsNotWholeFailsWhateverTheLimit) {
  Bytes cut(frame_->begin(), frame_->end() - 100);
  Bytes trailing = *frame_;
  trailing.insert(trailing.end(), {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00});
  for (const Bytes* frame : {&cut, &trailing}) {
    const std::string full = message(extract(*frame, UINT64_MAX));
    EXPECT_TRUE(full.starts_with("Decompression error: ZSTD decompression failed: ")) << full;
    for (uint64_t limit : {1, 1000, 990000}) EXPECT_EQ(message(extract(*frame, limit)), full) << limit;
  }
}

TEST_F(LargeChunk, CutShortFrameFailsOnTheStreamedPath) {
  Bytes tiny(frame_->begin(), frame_->begin() + 20);
  EXPECT_EQ(message(extract(tiny, 1000)),
            "Decompression error: ZSTD read (keys) failed: unexpected end of frame");

  // Only the first block (128 KiB of stream): the 125,000 key bytes and a
  // few thousand data bytes.
  const uint8_t fhd = (*frame_)[4];
  const bool single_segment = (fhd >> 5) & 1;
  const size_t fcs_size[] = {single_segment ? 1u : 0u, 2, 4, 8};
  const size_t did_size[] = {0, 1, 2, 4};
  const size_t header = 4 + 1 + (single_segment ? 0 : 1) + did_size[fhd & 3] + fcs_size[fhd >> 6];
  const uint32_t block = (*frame_)[header] | ((*frame_)[header + 1] << 8) | ((*frame_)[header + 2] << 16);
  const uint32_t type = (block >> 1) & 3, size = block >> 3;
  const size_t end = header + 3 + (type == 1 ? 1 : size);
  Bytes first_block(frame_->begin(), frame_->begin() + static_cast<long>(end));
  // The first samples are all there, but the frame is not.
  EXPECT_EQ(message(extract(first_block, 1000)), message(extract(first_block, UINT64_MAX)));
  EXPECT_EQ(message(extract(first_block, 100000)),
            "Decompression error: ZSTD read (values) failed: unexpected end of frame");
}

// Damage at the very end of the frame, far past the samples a small prefix
// keeps, is still met: the prefix is refused wherever the whole decode is.
// Here the damage is to the frame's checksum, which only a decoder that
// reads the frame to its end can check.
TEST_F(LargeChunk, DamageAfterThePrefixRefusesThePrefix) {
  Bytes stream(ZSTD_getFrameContentSize(frame_->data(), frame_->size()));
  ASSERT_EQ(ZSTD_decompress(stream.data(), stream.size(), frame_->data(), frame_->size()), stream.size());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  Bytes checked(ZSTD_compressBound(stream.size()));
  const size_t size = ZSTD_compress2(cctx, checked.data(), checked.size(), stream.data(), stream.size());
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(size));
  checked.resize(size);

  auto sound = extract(checked, 1000);
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_EQ(*sound, head(*signal_, 1000));

  checked.back() ^= 0x5A;
  const std::string full = message(extract(checked, UINT64_MAX));
  EXPECT_TRUE(full.starts_with("Decompression error: ZSTD decompression failed: ")) << full;
  for (uint64_t limit : {1, 1000, 100000}) EXPECT_EQ(message(extract(checked, limit)), full) << limit;
}

TEST(ExtractSignal, HostileCountsFailWithoutHugeAllocations) {
  Chunks c;
  c.vbz(random_walk(50, 9));
  c.rows[0].samples = 0xFFFFFFFFu;
  Chunks raw;
  raw.add(Bytes(8, 0), 0xFFFFFFFFu, true);
  marrowfin_test::LargestAllocation probe;
  // A frame whose recorded size the count contradicts is never streamed:
  // a prefix fails as the whole chunk does.
  for (uint64_t max_samples : {UINT64_MAX, uint64_t{1000}}) {
    const std::string text = message(extract_signal(c.rows, max_samples));
    EXPECT_EQ(text.rfind("Decompression error: SVB16 data too short", 0), 0u) << text;
  }
  EXPECT_EQ(message(extract_signal(raw.rows, UINT64_MAX)),
            "Invalid state: uncompressed signal chunk has 8 bytes for 4294967295 samples");
  // Never more than the frame could expand to (its length times zstd's
  // largest ratio, and 2 output bytes for each of those stream bytes),
  // against 8 GiB for what the row claims.
  EXPECT_LE(probe.bytes(), 2 * c.store[0].size() * kZstdMaxExpansion);
}

TEST(ExtractSignal, ASampleCountThatDoesNotDescribeTheChunkFails) {
  const Samples s = random_walk(2000, 12);
  Chunks c;
  c.vbz(s);
  c.vbz(s);
  c.rows[0].samples = 1500;  // fewer than the chunk holds
  c.rows[1].samples = 0;     // none, with a whole stream stored
  EXPECT_TRUE(message(extract_signal(std::span<const SignalRow>(&c.rows[0], 1), UINT64_MAX))
                  .ends_with("stream bytes; its sample count does not match its data"));
  EXPECT_TRUE(message(extract_signal(std::span<const SignalRow>(&c.rows[1], 1), UINT64_MAX))
                  .starts_with("Decompression error: VBZ chunk of 0 samples holds a stream of "));
  // Sound rows, and a 0-sample row without bytes, pass.
  Chunks sound;
  sound.vbz(s);
  sound.add(Bytes{}, 0, false);
  auto whole = extract_signal(sound.rows, UINT64_MAX);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, s);
}

// Stated counts a little off what a chunk holds, on chunks decoded whole
// (1,000 samples) and streamed (200,000): a prefix of any length fails as
// the whole chunk does, instead of decoding misread keys into samples.
TEST(ExtractSignal, APrefixOfAChunkWhoseCountDisagreesFails) {
  for (const uint32_t n : {1000u, 200000u}) {
    const Samples s = marrowfin_test::mixed_samples(n, n);
    for (const int delta : {8, 1, -8}) {
      Chunks c;
      c.vbz(s);
      c.rows[0].samples = static_cast<uint32_t>(static_cast<int64_t>(n) + delta);
      EXPECT_TRUE(message(extract_signal(c.rows, UINT64_MAX)).starts_with("Decompression error: "));
      for (const uint64_t limit : {uint64_t{1}, uint64_t{8}, uint64_t{n / 2}, uint64_t{n - 9}}) {
        EXPECT_TRUE(message(extract_signal(c.rows, limit))
                        .ends_with("stream bytes; its sample count does not match its data"))
            << n << " " << delta << " " << limit << ": " << message(extract_signal(c.rows, limit));
      }
    }
  }
}

// A row stating 0 samples holds none: a frame with content is refused
// whether or not it records its size, and so are bytes that are no frame.
TEST(ExtractSignal, ARowOfNoSamplesHoldsNoStream) {
  const Samples s = random_walk(1000, 13);
  Bytes stream(svb16_encode_capacity(s.size()));
  stream.resize(svb16_encode(s, stream.data()));
  Chunks c;
  c.add(zstd_frame(stream, false), 0, false);
  c.add(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 0, false);
  c.add(zstd_frame(Bytes{}, false), 0, false);
  c.add(zstd_frame(Bytes{}, true), 0, false);
  c.vbz(s);
  const std::span<const SignalRow> rows(c.rows);
  for (uint64_t limit : {uint64_t{1}, UINT64_MAX}) {
    EXPECT_EQ(message(extract_signal(rows.subspan(0, 1), limit)),
              "Decompression error: VBZ chunk of 0 samples holds a non-empty stream; its sample count does "
              "not match its data");
    EXPECT_TRUE(message(extract_signal(rows.subspan(1, 1), limit))
                    .starts_with("Decompression error: ZSTD decompression failed: "));
  }
  // Frames of no content, with or without a recorded size, hold nothing.
  auto whole = extract_signal(rows.subspan(2), UINT64_MAX);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, s);
}

TEST(ExtractSignal, RoomMadeNeverExceedsWhatTheChunkDecodesTo) {
  // A large chunk (about 300 kB of frame) claiming 2^31 - 1 samples: its
  // length times zstd's largest ratio would still allow gigabytes, but the
  // frame records the length it decompresses to.
  const Samples s = random_walk(200000, 11);
  Chunks c;
  c.vbz(s);
  const unsigned long long recorded = ZSTD_getFrameContentSize(c.store[0].data(), c.store[0].size());
  ASSERT_EQ(vbz_output_bound(c.store[0]), recorded);
  c.rows[0].samples = 0x7FFFFFFFu;
  marrowfin_test::LargestAllocation probe;
  EXPECT_EQ(message(extract_signal(c.rows, UINT64_MAX)).rfind("Decompression error: SVB16 data too short", 0),
            0u);
  EXPECT_LE(probe.bytes(), 2 * recorded);
  // Without a recorded size (or with bytes after the frame) the bound falls
  // back to zstd's largest expansion of the bytes.
  Bytes trailing = c.store[0];
  trailing.push_back(0);
  EXPECT_EQ(vbz_output_bound(trailing), trailing.size() * kZstdMaxExpansion);
}

TEST(VbzChunkSize, VbzRowsAsStoredAndRawRowsCompressed) {
  const Samples s = random_walk(3000, 10);
  Chunks c;
  c.vbz(s);
  c.raw(s);
  auto stored = vbz_chunk_size(c.rows[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, c.store[0].size());
  auto converted = vbz_chunk_size(c.rows[1]);
  ASSERT_TRUE(converted);
  EXPECT_EQ(*converted, c.store[0].size());  // the VBZ form, not the 6000 raw bytes
}
