// The BGZF side of the BAM scan: opening, the header, splitting record blocks,
// damaged and hostile streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_probe.hpp"
#include "bgzf_bytes.hpp"
#include "core/classify/bam_blocks.hpp"
#include "core/classify/bam_header.hpp"
#include "core/classify/bam_scan.hpp"
#include "core/classify/bgzf_reader.hpp"

using namespace marrowfin;

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first, as BAM stores its integers, whatever the byte order of the host.
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Lays out a BAM header: magic, text length and text, reference count, then for each reference its
// name length with the NUL, the name and the sequence length. The text and the binary dictionary
// are separate arguments, so a test can make them disagree.
Bytes header(std::string_view text, const std::vector<std::pair<std::string, uint32_t>>& refs,
             std::string_view magic = std::string_view("BAM\1", 4)) {
  Bytes out;
  put(out, magic);
  put32(out, static_cast<uint32_t>(text.size()));
  put(out, text);
  put32(out, static_cast<uint32_t>(refs.size()));
  for (const auto& [name, length] : refs) {
    put32(out, static_cast<uint32_t>(name.size() + 1));
    put(out, name);
    out.push_back(0);
    put32(out, length);
  }
  return out;
}

// A record block of `size` bytes of filler, with its size field.
void record(Bytes& out, uint32_t size, uint8_t fill) {
  // The size field does not count itself, so a record takes size + 4 bytes in the stream.
  put32(out, size);
  out.insert(out.end(), size, fill);
}

class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/marrowfin-bam-XXXXXX";
    int fd = ::mkstemp(name);
    // mkstemp is needed only to claim a unique name; the file is reopened by path for each write
    // and read.
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

  // Writes `data` compressed as BGZF, in blocks of `block` bytes.
  void write_bgzf(const Bytes& data, size_t block = 65280, bool eof = true) {
    write_raw(marrowfin_test::bgzf(std::string(data.begin(), data.end()), block, eof));
  }
  // The stream is a temporary, so the file is flushed and closed when this statement ends, and a
  // reader opened next sees all of it. Each write replaces the earlier content.
  void write_raw(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string read_raw() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void truncate_to(size_t n) { ASSERT_EQ(::truncate(path_.c_str(), static_cast<off_t>(n)), 0); }

 private:
  std::string path_;
};

// Returns the message from opening or from reading the header, whichever fails first, and an empty
// string when both succeed.
std::string header_error(const Bytes& data) {
  TempFile f;
  f.write_bgzf(data);
  auto in = BgzfReader::open(f.path(), 0);
  if (!in) return in.error().message();
  auto names = read_bam_header(*in);
  return names ? "" : names.error().message();
}

}  // namespace

TEST(BgzfReader, OpenFailuresNameThePath) {
  auto r = BgzfReader::open("/nonexistent/x.bam", 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot open BAM /nonexistent/x.bam");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "[Errno 2] No such file or directory");
  ASSERT_NE(r.error().file_os_error(), nullptr);
  EXPECT_EQ(r.error().file_os_error()->path, "/nonexistent/x.bam");
  // Paths are files, never URLs.
  auto data = BgzfReader::open("data:,hello", 0);
  // This is a well-formed data URL, so a reader that accepted URLs would open it and deliver
  // "hello".
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message(), "cannot open BAM data:,hello");
}

TEST(BgzfReader, PlainAndGzipInputIsNotBgzf) {
  TempFile f;
  // The bytes begin with the BAM magic, but it is not compressed. The container is checked while
  // opening, before any header is read.
  f.write_raw("BAM\1 not compressed at all");
  auto r = BgzfReader::open(f.path(), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid BGZF header");
}

TEST(BamHeader, NamesInDictionaryOrder) {
  // The names are deliberately out of alphabetical order: records refer to a reference by its
  // index, so sorting the list would attach them to the wrong names.
  Bytes h = header("@HD\tVN:1.6\n@SQ\tSN:b\tLN:10\n@SQ\tSN:a\tLN:20\n", {{"b", 10}, {"a", 20}});
  TempFile f;
  f.write_bgzf(h);
  auto in = BgzfReader::open(f.path(), 0);
  ASSERT_TRUE(in);
  auto names = read_bam_header(*in);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "a"}));
}

TEST(BamHeader, TextWithoutSequencesUsesTheBinaryDictionary) {
  EXPECT_EQ(header_error(header("@HD\tVN:1.6\n", {{"r1", 5}})), "");
  // The text is 15 characters followed by three NULs, the last being the literal's own terminator;
  // the explicit 18 keeps them. NUL padding after the text must not disturb the comparison with
  // the dictionary.
  EXPECT_EQ(header_error(header(std::string_view("@SQ\tSN:r1\tLN:5\n\0\0", 18), {{"r1", 5}})), "");
}

TEST(BamHeader, Failures) {
  const std::string mismatch = "SAM header and binary reference sequence dictionaries mismatch";
  // The four mismatches differ in name, in length, in number of references and in order.
  EXPECT_EQ(header_error(header("@SQ\tSN:r1\tLN:5\n", {{"r2", 5}})), mismatch);
  EXPECT_EQ(header_error(header("@SQ\tSN:r1\tLN:5\n", {{"r1", 6}})), mismatch);
  EXPECT_EQ(header_error(header("@SQ\tSN:r1\tLN:5\n", {{"r1", 5}, {"r2", 5}})), mismatch);
  EXPECT_EQ(header_error(header("@SQ\tSN:a\tLN:5\n@SQ\tSN:b\tLN:5\n", {{"b", 5}, {"a", 5}})), mismatch);
  EXPECT_EQ(header_error(header("", {}, "BAM\2")), "invalid BAM header");
  EXPECT_EQ(header_error(header("@SQ\tLN:5\n", {{"r1", 5}})), "invalid SAM header: @SQ line without SN");
  EXPECT_EQ(header_error(header("@SQ\tSN:r1\tLN:x\n", {{"r1", 5}})), "invalid SAM header: invalid LN value");
  EXPECT_EQ(header_error(Bytes{'B', 'A'}), "unexpected end of file");

  Bytes negative_text;
  put(negative_text, std::string_view("BAM\1", 4));
  // As a signed 32-bit length this is -1, which is rejected before any text is read.
  put32(negative_text, 0xFFFFFFFF);
  EXPECT_EQ(header_error(negative_text), "invalid BAM header");

  Bytes negative_count = header("", {});
  // Drops the reference count, the last four bytes of a header without references, so that another
  // can be put in its place.
  negative_count.resize(negative_count.size() - 4);
  put32(negative_count, 0x80000000);
  EXPECT_EQ(header_error(negative_count), "invalid BAM header");

  // A dictionary that claims two billion references ends with the bytes.
  Bytes many = header("", {});
  many.resize(many.size() - 4);
  // The largest positive count passes the sign check, so the failure comes from the first entry
  // that is not there.
  put32(many, 0x7FFFFFFF);
  EXPECT_EQ(header_error(many), "unexpected end of file");
}

namespace {

struct Split {
  std::vector<size_t> batch_sizes;
  std::vector<uint32_t> block_sizes;
  std::vector<int> first_bytes;
  std::string error;  // empty when the stream ended cleanly
};

// Opens a file, reads its header and collects the record blocks batch by batch until an empty
// batch or an error. Blocks of a failing batch are listed in block_sizes, but the batch gets no
// entry in batch_sizes.
Split split(const std::string& path, int threads, size_t batch, bool alternate = false) {
  Split out;
  auto in = BgzfReader::open(path, threads);
  if (!in) return {{}, {}, {}, in.error().message()};
  auto names = read_bam_header(*in);
  if (!names) return {{}, {}, {}, names.error().message()};
  BamBlockReader reader(*in);
  BlockBatch buffers[2];
  for (size_t n = 0;; ++n) {
    // Alternating buffers, as the scan does, and one reused buffer give the
    // same blocks.
    BlockBatch& blocks = buffers[alternate ? n % 2 : 0];
    auto r = reader.next_batch(batch, blocks);
    // Runs before the error check because a failing next_batch can still leave complete blocks in
    // the batch, and the tests expect to see those.
    for (size_t i = 0; i < blocks.count(); ++i) {
      // An empty block has no first byte, so -1 marks it, a value that no byte can have.
      out.block_sizes.push_back(blocks.block(i).size());
      out.first_bytes.push_back(blocks.block(i).empty() ? -1 : blocks.block(i)[0]);
    }
    if (!r) {
      out.error = r.error().message();
      return out;
    }
    // The end of the stream is a batch without blocks and without an error; a block of size 0
    // still counts as a block.
    if (blocks.count() == 0) return out;
    out.batch_sizes.push_back(blocks.count());
  }
}

Bytes records_file(size_t n, uint32_t size = 300) {
  Bytes data = header("@SQ\tSN:r1\tLN:5\n", {{"r1", 5}});
  // Sizes cycle from size to size + 6 and the fill byte is the index modulo 256, so a block that
  // is lost, repeated or shifted shows up in the lists that split returns.
  for (size_t i = 0; i < n; ++i) record(data, size + static_cast<uint32_t>(i % 7), static_cast<uint8_t>(i));
  return data;
}

}  // namespace

TEST(BamBlocks, SplitsIntoBatchesAtEveryThreadCount) {
  TempFile f;
  // One record more than a batch of 8192, so the second batch holds a single block.
  f.write_bgzf(records_file(8193), 4000);  // records straddle BGZF blocks
  for (int threads : {0, 1, 4}) {
    for (bool alternate : {false, true}) {
      Split s = split(f.path(), threads, 8192, alternate);
      EXPECT_EQ(s.error, "") << threads;
      EXPECT_EQ(s.batch_sizes, (std::vector<size_t>{8192, 1})) << threads;
      ASSERT_EQ(s.block_sizes.size(), 8193u);
      for (size_t i = 0; i < s.block_sizes.size(); ++i) {
        ASSERT_EQ(s.block_sizes[i], 300 + i % 7);
        ASSERT_EQ(s.first_bytes[i], static_cast<int>(i % 256));
      }
    }
  }
}

TEST(BamBlocks, HeaderOnlyAndEmptyBlocks) {
  TempFile f;
  f.write_bgzf(records_file(0));
  EXPECT_EQ(split(f.path(), 0, 8192).error, "");
  EXPECT_TRUE(split(f.path(), 0, 8192).block_sizes.empty());

  Bytes data = records_file(0);
  // A size field of 0 with nothing after it: the reader must hand over an empty block and not take
  // it for the end.
  record(data, 0, 0);
  f.write_bgzf(data);
  Split s = split(f.path(), 0, 8192);
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.block_sizes, (std::vector<uint32_t>{0}));
}

TEST(BamBlocks, EndingInsideASizeOrABlockFailsAndKeepsTheBlocksBefore) {
  Bytes full = records_file(3);
  // The last record is 4 + 302 bytes: cut inside its block, right after its
  // size, and inside its size.
  for (size_t cut : {full.size() - 1, full.size() - 302, full.size() - 304}) {
    TempFile f;
    f.write_bgzf(Bytes(full.begin(), full.begin() + static_cast<long>(cut)));
    Split s = split(f.path(), 0, 8192);
    EXPECT_EQ(s.error, "unexpected end of file") << cut;
    // The two complete records come through, while the broken one gives no partial block.
    EXPECT_EQ(s.block_sizes, (std::vector<uint32_t>{300, 301})) << cut;
  }
  TempFile f;
  f.write_bgzf(full);  // ends exactly after a record
  EXPECT_EQ(split(f.path(), 0, 8192).block_sizes.size(), 3u);
}

TEST(BamBlocks, AHugeBlockClaimCostsOnlyTheBytesPresent) {
  Bytes data = records_file(0);
  // Claims 4294967295 bytes, of which only the short text below is present.
  put32(data, 0xFFFFFFFF);
  put(data, "a few bytes of a block that claims 4 GiB");
  TempFile f;
  f.write_bgzf(data);
  marrowfin_test::LargestAllocation probe;
  Split s = split(f.path(), 0, 8192);
  EXPECT_EQ(s.error, "unexpected end of file");
  // The arena grows in steps of at most 1 MiB as bytes arrive.
  EXPECT_LE(probe.bytes(), kStreamReadStep + 4096);
}

TEST(BamBlocks, AStreamCutInsideABgzfBlockFailsAtEveryThreadCount) {
  TempFile f;
  f.write_bgzf(records_file(4000), 65280);
  std::string whole = f.read_raw();
  for (int threads : {0, 1, 4}) {
    // Half of the compressed bytes can end anywhere within a BGZF block, so the checks ask for
    // some error and fewer records, not for a particular message.
    f.write_raw(whole.substr(0, whole.size() / 2));
    Split s = split(f.path(), threads, 8192);
    EXPECT_NE(s.error, "") << threads;
    EXPECT_LT(s.block_sizes.size(), 4000u) << threads;
  }
}

constexpr std::string_view kNoMarker = "truncated BGZF stream: no end-of-file marker";

TEST(BamBlocks, AStreamWithoutTheEofMarkerIsTruncatedAtEveryThreadCount) {
  TempFile f;
  Bytes data = records_file(10);
  f.write_bgzf(data);
  std::string whole = f.read_raw();
  f.write_raw(whole.substr(0, whole.size() - 28));  // the 28-byte EOF block
  for (int threads : {0, 1, 4}) {
    Split s = split(f.path(), threads, 8192);
    EXPECT_EQ(s.error, kNoMarker) << threads;
    EXPECT_EQ(s.block_sizes.size(), 10u) << threads;  // the records before the end come first
  }
  // Two BGZF files end to end: the first one's marker is not the end, and
  // the second one's end needs its own.
  f.write_bgzf(Bytes(data.begin(), data.begin() + static_cast<long>(data.size() / 2)));
  // The split is made in the uncompressed data, at byte 1551 of 3102, which lies inside the fifth
  // record. Each half is then compressed as a BGZF file with its own marker, so finding 10 records
  // shows that this one was joined across the inner marker.
  const std::string first = f.read_raw();
  f.write_bgzf(Bytes(data.begin() + static_cast<long>(data.size() / 2), data.end()));
  const std::string second = f.read_raw();
  for (int threads : {0, 4}) {
    f.write_raw(first + second);
    Split s = split(f.path(), threads, 8192);
    EXPECT_EQ(s.error, "") << threads;
    EXPECT_EQ(s.block_sizes.size(), 10u) << threads;
    // The marker of the first part is still there, but it must not count for the end of the whole
    // stream.
    f.write_raw(first + second.substr(0, second.size() - 28));
    EXPECT_EQ(split(f.path(), threads, 8192).error, kNoMarker) << threads;
  }
}

TEST(BamBlocks, AStreamCutAtABgzfBlockBoundaryIsTruncatedAtEveryThreadCount) {
  TempFile f;
  f.write_bgzf(records_file(2000), 65280 / 10);  // records straddle the blocks
  const std::string whole = f.read_raw();
  // BGZF blocks give their own size, less one, at byte 16.
  std::vector<size_t> starts;
  // Walks the compressed file from block to block. Eighteen bytes are needed to reach the size
  // field at 16 and 17; the casts keep bytes above 127 from turning negative before they are
  // combined.
  for (size_t at = 0; at + 18 <= whole.size();) {
    starts.push_back(at);
    at += (uint8_t(whole[at + 16]) | uint8_t(whole[at + 17]) << 8) + 1;
  }
  ASSERT_GE(starts.size(), 10u);
  // Ends the file exactly where a middle block would start. All remaining blocks are whole, so the
  // absent marker is the one sign that data was lost.
  f.write_raw(whole.substr(0, starts[starts.size() / 2]));
  for (int threads : {0, 1, 4}) {
    Split s = split(f.path(), threads, 8192);
    EXPECT_EQ(s.error, kNoMarker) << threads;
    EXPECT_GT(s.block_sizes.size(), 0u) << threads;
    EXPECT_LT(s.block_sizes.size(), 2000u) << threads;
  }
}

namespace {

// An unmapped record without sequence: it decodes and is skipped as filtered.
void unmapped_record(Bytes& out) {
  // The block is built separately because its size has to be written in front of it: 32 fixed
  // bytes and a 2-byte name, 34 in all.
  Bytes block;
  put32(block, 0xFFFFFFFF);        // refID
  put32(block, 0xFFFFFFFF);        // pos
  block.push_back(2);              // l_read_name
  block.push_back(255);            // mapq
  block.push_back(0x48);           // bin (2 bytes)
  block.push_back(0x12);
  block.push_back(0);              // n_cigar_op (2 bytes)
  block.push_back(0);
  block.push_back(4);              // flag 0x4 (2 bytes)
  block.push_back(0);
  put32(block, 0);                 // l_seq
  put32(block, 0xFFFFFFFF);        // next refID
  put32(block, 0xFFFFFFFF);        // next pos
  put32(block, 0);                 // tlen
  put(block, std::string_view("a\0", 2));
  put32(out, static_cast<uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

}  // namespace

TEST(ScanBam, CountsEveryRecordAcrossBatchesAndReportsErrorsInFileOrder) {
  Bytes data = header("@SQ\tSN:r1\tLN:5\n", {{"r1", 5}});
  // With batches of 8192 these 16387 records fill two and leave three for a third, so the counts
  // have to add up across batches.
  for (int i = 0; i < 2 * 8192 + 3; ++i) unmapped_record(data);
  TempFile f;
  f.write_bgzf(data);
  // Stays empty throughout. The records are counted as filtered and not as lacking a geometry,
  // since the filter is applied first.
  GeometryMap geometry;
  auto scan = scan_bam(f.path(), geometry, {0}, 1);
  ASSERT_TRUE(scan) << scan.error().message();
  EXPECT_EQ(scan->records_scanned, 2u * 8192 + 3);
  EXPECT_EQ(scan->skips[static_cast<size_t>(SkipReason::Filtered)], 2u * 8192 + 3);
  EXPECT_TRUE(scan->anchored.empty());

  // A block that does not decode in the first batch comes before a stream
  // that ends inside the second.
  Bytes undecodable = header("@SQ\tSN:r1\tLN:5\n", {{"r1", 5}});
  for (int i = 0; i < 100; ++i) unmapped_record(undecodable);
  // The size field is correct for the three bytes that follow, so the stream splits cleanly and
  // the failure comes from decoding, which needs at least 32.
  put32(undecodable, 3);
  put(undecodable, "abc");
  // These push the end of the stream beyond the first batch: 9101 records in total, with the
  // undecodable one at index 100 and the missing last byte in the second batch.
  for (int i = 0; i < 9000; ++i) unmapped_record(undecodable);
  undecodable.resize(undecodable.size() - 1);
  f.write_bgzf(undecodable);
  auto failed = scan_bam(f.path(), geometry, {0}, 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("invalid BAM record: ")) << failed.error().message();

  // The same good records less one byte. With nothing undecodable before it, the stream's own
  // error is the one reported.
  f.write_bgzf(Bytes(data.begin(), data.end() - 1));
  auto cut = scan_bam(f.path(), geometry, {0}, 1);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected end of file");

  // Without the end-of-file marker the stream is truncated; a block before
  // the end that does not decode comes first all the same.
  for (size_t records : {size_t{10}, size_t{2 * 8192 + 3}}) {
    // With 10 records the bad block and the end of the stream share a batch; with 16387 they come
    // after two full ones. The order of errors must be the same in both.
    Bytes bad = header("@SQ\tSN:r1\tLN:5\n", {{"r1", 5}});
    for (size_t i = 0; i < records; ++i) unmapped_record(bad);
    f.write_bgzf(bad);
    f.truncate_to(f.read_raw().size() - 28);
    auto unmarked = scan_bam(f.path(), geometry, {0}, 1);
    ASSERT_FALSE(unmarked);
    EXPECT_EQ(unmarked.error().message(), kNoMarker);
    put32(bad, 3);
    put(bad, "abc");
    // A good record follows the bad one, so the undecodable block is not also the last thing in
    // the stream.
    unmapped_record(bad);
    f.write_bgzf(bad);
    f.truncate_to(f.read_raw().size() - 28);
    auto undecodable_first = scan_bam(f.path(), geometry, {0}, 1);
    ASSERT_FALSE(undecodable_first);
    EXPECT_TRUE(undecodable_first.error().message().starts_with("invalid BAM record: "))
        << undecodable_first.error().message();
  }
}

// Damage is reported through the scan's error; nothing is printed.
TEST(ScanBam, PrintsNothingOfItsOwn) {
  Bytes data = header("@SQ\tSN:r1\tLN:5\n", {{"r1", 5}});
  for (int i = 0; i < 3000; ++i) unmapped_record(data);
  TempFile good, cut;
  good.write_bgzf(data, 4000);
  cut.write_bgzf(data, 4000);
  // The 100 bytes are the 28-byte marker and the 72 bytes before it.
  cut.truncate_to(cut.read_raw().size() - 100);  // inside the last data block
  GeometryMap geometry;
  for (const TempFile* f : {&good, &cut}) {
    testing::internal::CaptureStderr();
    auto scan = scan_bam(f->path(), geometry, {0}, 1);
    // Fetching the text also ends the capture, which has to happen before the next pass starts
    // another.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The intact file must scan and the cut one must fail, so silence is checked on both paths.
    EXPECT_EQ(static_cast<bool>(scan), f == &good);
  }
}
