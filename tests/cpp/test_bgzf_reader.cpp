// BGZF blocks and the reader over them: damaged blocks and streams give the
// same refusals at every thread count, after the bytes before the damage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bgzf_bytes.hpp"
#include "core/classify/bgzf_block.hpp"
#include "core/classify/bgzf_reader.hpp"
#include "temp_dir.hpp"

using namespace marrowfin;
using marrowfin_test::bgzf;
using marrowfin_test::bgzf_block;
using marrowfin_test::bgzf_eof;

namespace {

// The span borrows the string's bytes without copying them, so a temporary passed here is usable
// only until the end of the full expression that made it.
std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Overwrites bytes in a copy, so the length and everything after the patch stay put as long as the
// replacement fits inside the string.
std::string with(std::string s, size_t at, std::string_view replacement) {
  s.replace(at, replacement.size(), replacement);
  return s;
}

// Bytes that do not repeat much, so that blocks deflate to varied sizes.
std::string payload(size_t n, uint32_t seed = 1) {
  // The top four bits of the seed pick one of exactly 16 characters, so the index can't reach the
  // literal's terminator. Seed 1 first becomes 1015568748, which shifted right by 28 is 3, giving
  // 'T'. The same seed gives the same bytes on every run.
  std::string out(n, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>("ACGTACGTNNacgt\x01\x02"[seed >> 28]);
  }
  return out;
}

struct HeaderCase {
  const char* name;
  std::string head;
};

}  // namespace

// Only the header's bytes are passed in, so the total block size has to come from the size field
// at offset 16. That field is little-endian and holds the size minus one: 0x19 is 25, meaning 26
// bytes, which is an 18-byte header plus an 8-byte trailer. 0x18 would mean 25 bytes and is
// refused.
TEST(BgzfBlock, HeadersOtherThanBgzfsAreRefused) {
  const std::string good = bgzf_block(payload(1000));
  auto size = bgzf_block_size(bytes_of(good).first(kBgzfHeaderSize));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, good.size());
  // Each case spoils one field of an otherwise good header. Replacements holding a zero byte are
  // built with an explicit length, since a plain literal would end at the zero and replace nothing
  // or too little.
  const std::vector<HeaderCase> cases = {
      {"gzip magic", with(good, 0, "\x1f\x8c")},
      {"method not deflate", with(good, 2, "\x07")},
      {"no extra field", with(good, 3, std::string(1, '\0'))},
      {"extra field of 8 bytes", with(good, 10, "\x08")},
      {"subfield not BC", with(good, 12, "BD")},
      {"subfield length 3", with(good, 14, "\x03")},
      {"size smaller than a header and trailer", with(good, 16, std::string("\x18\0", 2))},
      {"size 1", with(good, 16, std::string("\0\0", 2))},
  };
  for (const HeaderCase& c : cases) {
    auto r = bgzf_block_size(bytes_of(c.head).first(kBgzfHeaderSize));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "invalid BGZF block header") << c.name;
  }
  // The smallest block: a header, a trailer, nothing between.
  EXPECT_EQ(bgzf_block_size(bytes_of(with(good, 16, std::string("\x19\0", 2))).first(18)).value_or(0), 26u);
}

namespace {

// The room is given apart from the block because inflating must fail both when the block's stored
// size disagrees with its data and when the caller's room disagrees with that size.
struct InflateCase {
  const char* name;
  std::string block;
  size_t room;  // bytes given to inflate into
  const char* error;
};

}  // namespace

TEST(BgzfBlock, InflatesOnlyWhatTheBlockSaysItHolds) {
  const std::string data = payload(5000);
  const std::string good = bgzf_block(data);
  BgzfInflater inflater;
  ASSERT_TRUE(inflater);
  std::vector<uint8_t> out(kBgzfMaxInflated + 1);
  ASSERT_TRUE(inflater.inflate(bytes_of(good), {out.data(), data.size()}));
  EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(data.size())), data);
  // An end-of-file block holds no data, so it must inflate successfully into an empty span.
  ASSERT_TRUE(inflater.inflate(bytes_of(bgzf_eof()), {out.data(), 0}));

  std::string garbage = good;
  // The 18 header bytes and the trailer stay intact, so only decoding can fail: a first byte of
  // 0xff selects the reserved deflate block type.
  for (size_t i = 18; i < 60; ++i) garbage[i] = '\xff';
  std::string short_stream = good;  // the deflate stream cut, its size field kept
  // The cut comes out of the middle, which leaves the true checksum and inflated size as the last
  // eight bytes; the missing stream data is what has to be noticed.
  short_stream.erase(40, 100);
  // In the first two cases the room equals the stored size, so the refusal must come from
  // comparing that size with what the 5000 bytes of data really inflate to. The checksum has its
  // own message, reached only when decoding and size are both right.
  const std::vector<InflateCase> cases = {
      {"size one more than it inflates to", bgzf_block(data, 5001), 5001, "invalid BGZF block data"},
      {"size one less than it inflates to", bgzf_block(data, 4999), 4999, "invalid BGZF block data"},
      {"size beyond any block", bgzf_block(data, 70000), kBgzfMaxInflated, "invalid BGZF block data"},
      {"size zero with data", bgzf_block(data, 0), 0, "invalid BGZF block data"},
      {"room other than the size", good, 4000, "invalid BGZF block data"},
      {"checksum of other bytes", bgzf_block(data, -1, 12345), 5000, "BGZF block checksum mismatch"},
      {"deflate stream that does not decode", garbage, 5000, "invalid BGZF block data"},
      {"deflate stream cut short", short_stream.substr(0, short_stream.size()), 5000, "invalid BGZF block data"},
      {"nothing between header and trailer", good.substr(0, 18) + good.substr(good.size() - 8), 5000,
       "invalid BGZF block data"},
  };
  // One inflater serves all the cases, so a failed block must leave nothing behind: the checksum
  // case follows several refusals and still has to decode fully to give its own message.
  for (const InflateCase& c : cases) {
    auto r = inflater.inflate(bytes_of(c.block), {out.data(), c.room});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

namespace {

// Both fields can be filled: the bytes are what was delivered before the error turned up.
struct Outcome {
  std::string bytes;
  std::string error;  // empty when the stream ended cleanly
};

// Reads a whole stream in reads of `step` bytes, as far as it goes.
Outcome read_all(const std::string& path, int threads, size_t step = 7000) {
  Outcome out;
  auto in = BgzfReader::open(path, threads);
  if (!in) return {"", in.error().message()};
  std::vector<uint8_t> buf(step);
  for (;;) {
    auto got = in->read(buf.data(), buf.size());
    if (!got) {
      out.error = got.error().message();
      // The error stays: the next read gives it again.
      auto again = in->read(buf.data(), buf.size());
      // A second read that succeeds or gives another message changes the text, so the caller's
      // comparison with the expected error fails.
      if (again || again.error().message() != out.error) out.error += " (not kept)";
      return out;
    }
    out.bytes.append(buf.begin(), buf.begin() + static_cast<long>(*got));
    // A short read alone doesn't tell a clean end from damage, so one more read decides. With
    // 300000 bytes and no end marker, 42 reads of 7000 give 294000, the next gives 6000, and the
    // one after that gives the error.
    if (*got < buf.size()) {
      auto after = in->read(buf.data(), buf.size());
      if (!after) {
        out.error = after.error().message();
        return out;
      }
      if (*after != 0) out.error = "bytes after a short read";
      return out;
    }
  }
}

struct StreamCase {
  const char* name;
  std::string file;
  const char* error;
  size_t good_bytes;  // the bytes before the damage; all of them come back when error is ""
  bool all_before_error;  // whether every byte before the damage comes back first
};

// Opening truncates the file, so a shorter case leaves no tail of the one before. The temporary
// stream closes at the end of the statement, before a reader opens the path.
void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

TEST(BgzfReader, DamagedStreamsFailAtTheDamageAtEveryThreadCount) {
  const std::string data = payload(300000);
  // Blocks of 9000 bytes: more than one batch of blocks before the damage.
  const std::string first = bgzf(data.substr(0, 270000), 9000, false);
  // The final 30000 bytes go into a single block behind 30 blocks of 9000, so damage to it begins
  // at byte 270000 of the data.
  const std::string last_data = data.substr(270000);
  const std::string last = bgzf_block(last_data);
  const std::string cut_file = first + last;
  std::string bad_crc = last;
  // The trailer is the checksum followed by the inflated size, four bytes each, so this flips one
  // bit of the checksum and leaves the size true.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string past_end = last;
  // A stored 0xffff claims a block of 65536 bytes, more than is left in the file.
  past_end[16] = '\xff', past_end[17] = '\xff';
  const std::vector<StreamCase> cases = {
      {"whole", first + last + bgzf_eof(), "", data.size(), true},
      {"empty blocks between", first + bgzf_eof() + bgzf_eof() + last + bgzf_eof(), "", data.size(), true},
      {"two files end to end", bgzf(data.substr(0, 100000)) + bgzf(data.substr(100000)), "", data.size(), true},
      {"no end-of-file marker", cut_file, "truncated BGZF stream: no end-of-file marker", data.size(), true},
      {"cut inside the last block", cut_file.substr(0, cut_file.size() - 50), "truncated or unreadable BGZF block",
       270000, false},
      {"cut inside a header", cut_file.substr(0, first.size() + 10), "invalid BGZF block header", 270000, false},
      {"size pointing past the end", first + past_end + bgzf_eof(), "truncated or unreadable BGZF block", 270000,
       false},
      {"size that lies", first + bgzf_block(last_data, last_data.size() + 1) + bgzf_eof(), "invalid BGZF block data",
       270000, false},
      {"checksum of other bytes", first + bad_crc + bgzf_eof(), "BGZF block checksum mismatch", 270000, false},
      {"bytes after the end-of-file marker", first + last + bgzf_eof() + "xyz", "invalid BGZF block header",
       data.size(), false},
      {"a gzip member after", first + bgzf_eof() + std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff\x03\0\0\0\0\0\0\0\0\0", 20),
       "invalid BGZF block header", 270000, false},
  };
  marrowfin_test::TempDir dir;
  const std::string path = (dir.path() / "x.bgzf").string();
  for (const StreamCase& c : cases) {
    write_file(path, c.file);
    // Zero threads means the reader starts no workers; the same expectations hold for it, for a
    // single worker and for several.
    for (int threads : {0, 1, 4}) {
      Outcome o = read_all(path, threads);
      EXPECT_EQ(o.error, c.error) << c.name << ", " << threads << " threads";
      // Whatever came back must be a prefix of the data, even when the stream failed. Extra bytes
      // fail too, because substr stops at the end of the data.
      EXPECT_EQ(o.bytes, data.substr(0, o.bytes.size())) << c.name;
      if (c.all_before_error) {
        EXPECT_EQ(o.bytes.size(), c.good_bytes) << c.name << ", " << threads << " threads";
      }
      EXPECT_LE(o.bytes.size(), c.good_bytes) << c.name;
      // With reads of one block's size or less the bytes before damage all come back.
      if (!c.all_before_error) {
        // The read that meets the damage may lose what it had gathered, but no more than one
        // read's worth. For damage at 270000, 38 full reads give 266000, and 263000 is the least
        // accepted.
        EXPECT_GE(o.bytes.size() + 7000, c.good_bytes) << c.name;
      }
    }
  }
}

TEST(BgzfReader, ReadsOfEverySizeGiveTheSameBytes) {
  const std::string data = payload(200000, 7);
  marrowfin_test::TempDir dir;
  const std::string path = (dir.path() / "x.bgzf").string();
  write_file(path, bgzf(data, 3000));
  for (int threads : {0, 3})
    for (size_t step : {size_t{1}, size_t{4095}, size_t{65536}, size_t{1} << 20}) {
      Outcome o = read_all(path, threads, step);
      EXPECT_EQ(o.error, "") << step;
      EXPECT_TRUE(o.bytes == data) << step;
    }
}

TEST(BgzfReader, StartsTheThreadsAskedForOrNone) {
  marrowfin_test::TempDir dir;
  const std::string path = (dir.path() / "x.bgzf").string();
  const std::string data = payload(100000);
  write_file(path, bgzf(data, 5000));
  auto none = BgzfReader::open(path, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->thread_count(), 0u);
  auto three = BgzfReader::open(path, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->thread_count(), 3u);
  // A reader moved mid-stream goes on where it was; its threads end with it.
  std::vector<uint8_t> buf(1000);
  ASSERT_EQ(three->read(buf.data(), buf.size()).value_or(0), 1000u);
  // Any worker still running at this point must not depend on the address of the old reader
  // object.
  BgzfReader moved(std::move(*three));
  // The buffer is 1000 bytes larger than what is left, so one call has to cross many blocks and
  // return 99000 rather than stop at a block's end.
  std::string rest(data.size(), '\0');
  auto got = moved.read(reinterpret_cast<uint8_t*>(rest.data()), rest.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data.size() - 1000);
  EXPECT_EQ(rest.substr(0, *got), data.substr(1000));
}

TEST(BgzfReader, ReadsAFifoAsItsWriterWritesIt) {
  marrowfin_test::TempDir dir;
  const std::string path = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string data = payload(150000, 3);
  const std::string file = bgzf(data, 4000);
  for (bool whole : {true, false}) {
    // The second round sends half the file, so the end of the FIFO arrives inside a block and must
    // be reported as truncation, not taken for a clean end.
    const std::string sent = whole ? file : file.substr(0, file.size() / 2);
    // A reader end held open first lets the writer open without waiting;
    // the writer fills the pipe as the reader below empties it.
    const int held = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    std::atomic<bool> opened = false;
    std::thread writer([&] {
      std::ofstream out(path, std::ios::binary);
      opened = true;
      // Pieces of 777 bytes don't line up with the blocks, and the pauses can let the pipe run
      // dry, so the reader must keep reading until a block is complete.
      for (size_t at = 0; at < sent.size(); at += 777) {
        out << sent.substr(at, 777) << std::flush;
        if (at % (777 * 20) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Until the writer has opened, a read finds the end of the FIFO.
    while (!opened) std::this_thread::yield();
    // The held end is closed only after this open; with no read end left in between, the writer's
    // next write would raise SIGPIPE.
    auto in = BgzfReader::open(path, 2);
    ::close(held);
    ASSERT_TRUE(in);
    std::string got;
    std::string error;
    std::vector<uint8_t> buf(5000);
    for (;;) {
      auto r = in->read(buf.data(), buf.size());
      if (!r) {
        error = r.error().message();
        break;
      }
      got.append(buf.begin(), buf.begin() + static_cast<long>(*r));
      if (*r == 0) break;
    }
    // The reading loop ends at the FIFO's end, which comes once the writer has closed its stream,
    // so this join doesn't wait on a full pipe. It must precede the next round, as the thread
    // refers to this round's locals.
    writer.join();
    if (whole) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(got == data);
    } else {
      EXPECT_EQ(error, "truncated or unreadable BGZF block");
      EXPECT_EQ(got, data.substr(0, got.size()));
    }
  }
}
