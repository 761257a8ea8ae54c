// Signal access through the fast locator and through the Arrow IPC fallback
// must agree on every read of the real sample files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/reader/signal_locator.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

// Goes through the batches in order and the rows of each batch in order, so a read's index in the
// result is its place in the reads table. The tests depend on this when they build requests from
// the list and compare answer i with read i.
std::vector<ReadData> all_reads(const FileReader& f) {
  std::vector<ReadData> out;
  auto count = read_batch_count(f);
  EXPECT_TRUE(count);
  for (uint64_t b = 0; b < *count; ++b) {
    auto batch = reads_batch(f, b);
    auto view = ReadsBatchView::bind(*batch, 0, false, f.run_lookup());
    for (int64_t r = 0; r < view->num_rows(); ++r) out.push_back(*view->read_data(r));
  }
  return out;
}

// The iterator is made with an error code, so a directory that is absent gives an empty list
// instead of an exception, and the tests turn the empty list into a skip. Directory order is
// unspecified, so files.front() may be a different file on another machine.
std::vector<std::string> real_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(MARROWFIN_TESTDATA_DIR, ec))
    if (e.path().extension() == ".pod5") out.push_back(e.path().string());
  return out;
}

// Opens the file twice: once as it is, once with the locator cell filled
// with "none" so every call takes the Arrow IPC fallback.
struct TwoWays {
  std::shared_ptr<FileReader> fast, fallback;
  explicit TwoWays(const std::string& path) {
    // Two readers are opened because the cell filled below belongs to one reader's sidecar view,
    // and the fast reader has to keep its own untouched.
    fast = *FileReader::open(path);
    fallback = *FileReader::open(path);
    // Runs in the constructor, before a test can ask this reader for signal, so the null locator
    // is already in the cell when the first call looks for one.
    fallback->sidecar_view()->locator_cell.get([] { return std::shared_ptr<const SignalLocator>(); });
  }
};


}  // namespace

TEST(SignalAccess, FallbackAgreesWithTheFastPathOnRealFiles) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no sample files beside the repository";
  for (const auto& path : files) {
    TwoWays f(path);
    // Without this check a file whose locator cannot be built would send both readers down the
    // fallback, and the comparison below would pass without testing the fast path.
    ASSERT_TRUE(build_signal_locator(*f.fast)) << path;
    auto reads = all_reads(*f.fast);
    ASSERT_FALSE(reads.empty());
    std::vector<SignalRequest> requests;
    for (const auto& r : reads) {
      auto a = get_signal(*f.fast, {r.read_id, r.signal_rows}, kNoSampleLimit);
      auto b = get_signal(*f.fallback, {r.read_id, r.signal_rows}, kNoSampleLimit);
      // A fatal check, since both results are dereferenced right after it.
      ASSERT_TRUE(a && b) << path;
      EXPECT_EQ(a->size(), r.num_samples);
      EXPECT_EQ(*a, *b);
      auto head = get_signal(*f.fallback, {r.read_id, r.signal_rows}, 1000);
      // The expected prefix is cut from the fast path's full result, so this also compares a
      // limited fallback read with an unlimited fast one. A read of 600 samples must give all 600,
      // and one of 4,000 must give the first 1,000.
      EXPECT_EQ(*head, std::vector<int16_t>(a->begin(), a->begin() + std::min<size_t>(1000, a->size())));
      auto ca = byte_count(*f.fast, {r.read_id, r.signal_rows});
      auto cb = byte_count(*f.fallback, {r.read_id, r.signal_rows});
      ASSERT_TRUE(ca && cb);
      EXPECT_EQ(*ca, *cb);
      EXPECT_GT(*ca, 0u);
      // Pushed in the order of reads, so that answer i of get_signals below can be held against
      // reads[i].
      requests.push_back({r.read_id, r.signal_rows});
    }
    // get_signals has no fallback: it parses the table on the spot.
    auto many = get_signals(*f.fallback, requests, kNoSampleLimit);
    ASSERT_TRUE(many);
    // Results are matched to requests by position, which is why a plain index is enough here.
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ((*many)[i].samples.size(), reads[i].num_samples);
  }
}

// Pairs the id of read 0 with the signal rows of read 1. The rows exist and can be decoded, so
// only a comparison of the id stored in each row with the id asked for can refuse them.
TEST(SignalAccess, BothPathsRefuseRowsOfAnotherRead) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no sample files beside the repository";
  TwoWays f(files.front());
  auto reads = all_reads(*f.fast);
  // The test needs rows that belong to a second read, so a file with a single read cannot serve.
  ASSERT_GE(reads.size(), 2u);
  for (auto* file : {f.fast.get(), f.fallback.get()}) {
    auto r = get_signal(*file, {reads[0].read_id, reads[1].signal_rows}, kNoSampleLimit);
    ASSERT_FALSE(r);
    auto* e = r.error().as<err::SignalReadIdMismatch>();
    // The cast yields null when the error is of another kind, so this must stop the test before
    // the fields are read.
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->expected, reads[0].read_id);
    EXPECT_EQ(e->found, reads[1].read_id);
    // Every row in the list belongs to the wrong read, and the error must name the first one
    // listed.
    EXPECT_EQ(e->row, reads[1].signal_rows[0]);
    EXPECT_EQ(e->file, files.front());
    auto counted = byte_count(*file, {reads[0].read_id, reads[1].signal_rows});
    ASSERT_FALSE(counted);
    EXPECT_TRUE(counted.error().is<err::SignalReadIdMismatch>()) << counted.error().message();
  }
  // The first request is sound and the second is not. One bad request fails the whole call, so the
  // caller gets no partial result.
  std::vector<SignalRequest> requests = {{reads[0].read_id, reads[0].signal_rows},
                                         {reads[0].read_id, reads[1].signal_rows}};
  auto many = get_signals(*f.fast, requests, kNoSampleLimit);
  ASSERT_FALSE(many);
  EXPECT_TRUE(many.error().is<err::SignalReadIdMismatch>());
}

TEST(SignalAccess, BothPathsRefuseARowListedTwice) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no sample files beside the repository";
  TwoWays f(files.front());
  auto reads = all_reads(*f.fast);
  ASSERT_FALSE(reads.empty());
  // Works on a copy, so the list taken from the file stays as it was. A read with rows {4, 5} is
  // asked for as {4, 5, 4}, where each row by itself exists and belongs to the read.
  ReadData repeated = reads[0];
  ASSERT_FALSE(repeated.signal_rows.empty());
  repeated.signal_rows.push_back(repeated.signal_rows.front());
  const std::string message = "Invalid field data: signal_rows: read " + repeated.read_id.to_string() +
                              " lists signal row " + std::to_string(repeated.signal_rows.front()) +
                              " more than once";
  for (auto* file : {f.fast.get(), f.fallback.get()}) {
    auto whole = get_signal(*file, {repeated.read_id, repeated.signal_rows}, kNoSampleLimit);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().message(), message);
    // The repeat is last in the list, so a first row of ten or more samples would meet this limit
    // before the repeat is reached. The refusal must therefore come from looking at the whole
    // list, not just at the rows the limit needs.
    EXPECT_FALSE(get_signal(*file, {repeated.read_id, repeated.signal_rows}, 10));
    auto counted = byte_count(*file, {repeated.read_id, repeated.signal_rows});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().message(), message);
    std::vector<SignalRequest> requests = {{repeated.read_id, repeated.signal_rows}};
    auto many = get_signals(*file, requests, kNoSampleLimit);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message(), message);
  }
}

// A row the table lacks is refused on both paths with one message naming
// the read, whole or as a prefix, and for the byte count: never skipped.
TEST(SignalAccess, BothPathsRefuseRowsBeyondTheTable) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no sample files beside the repository";
  TwoWays f(files.front());
  auto reads = all_reads(*f.fast);
  ASSERT_FALSE(reads.empty());
  // Built here for its total_rows, which the expected message quotes.
  const auto located = build_signal_locator(*f.fast);
  ASSERT_TRUE(located);
  std::vector<uint64_t> rows = reads[0].signal_rows;
  // The test holds only while the sample file's signal table has no more than 1,000,000 rows,
  // since valid rows run from 0 to total_rows - 1. The valid rows come first, so the request is
  // good up to its last entry.
  rows.push_back(1'000'000);
  const SignalRequest request{reads[0].read_id, rows};
  const std::string message = "read " + reads[0].read_id.to_string() +
                              ": Invalid state: Signal row 1000000 out of bounds (signal table has " +
                              std::to_string(located->total_rows) + " rows)";
  for (auto* file : {f.fast.get(), f.fallback.get()}) {
    // With a limit of 10 the leading valid rows may already supply enough samples, yet the bad row
    // at the end must still be refused with the same text.
    for (uint64_t limit : {kNoSampleLimit, uint64_t{10}}) {
      auto samples = get_signal(*file, request, limit);
      ASSERT_FALSE(samples) << "samples: " << samples->size();
      EXPECT_EQ(samples.error().message(), message);
    }
    auto counted = byte_count(*file, request);
    ASSERT_FALSE(counted) << "bytes: " << *counted;
    EXPECT_EQ(counted.error().message(), message);
  }
  // Among many reads, the read that lists the row is named.
  std::vector<SignalRequest> requests = {{reads[0].read_id, reads[0].signal_rows}, request};
  auto many = get_signals(*f.fallback, requests, kNoSampleLimit);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), message);
}

TEST(ReadIndex, LookupFindsTheLastOfEqualIds) {
  ReadId a = *parse_read_id("00000000-0000-0000-0000-000000000001");
  ReadId b = *parse_read_id("00000000-0000-0000-0000-000000000002");
  // The leading 0xff shows that bytes compare as unsigned: c must sort last, while a signed
  // comparison would put it before a and b.
  ReadId c = *parse_read_id("ff000000-0000-0000-0000-000000000000");
  ReadIndex index({{b, 0, 0}, {a, 0, 1}, {b, 1, 5}, {c, 2, 0}, {b, 3, 9}});
  const auto& e = index.entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].read_id, a);
  // equal ids in place order (here their production order too)
  EXPECT_EQ(e[1].batch, 0u);
  EXPECT_EQ(e[2].batch, 1u);
  EXPECT_EQ(e[3].batch, 3u);
  // A lookup returns a position in entries(), not a batch or row number. The sorted order is a, b,
  // b, b, c, so b gives 3, the last of positions 1 to 3, and c gives 4.
  EXPECT_EQ(*index.lookup(b), 3u);
  EXPECT_EQ(*index.lookup(a), 0u);
  EXPECT_EQ(*index.lookup(c), 4u);
  // This id sorts before every entry, so the search ends at the front of the list and must report
  // nothing rather than position 0.
  EXPECT_FALSE(index.lookup(*parse_read_id("00000000-0000-0000-0000-000000000000")));
  EXPECT_FALSE(ReadIndex().lookup(a));
}

// The bucketed sort must equal a stable sort by id (the entries come in place
// order), and lookups must find the last of equal ids, whether the ids spread
// over many buckets, share one prefix (one big bucket) or repeat.
TEST(ReadIndex, SortEqualsAStableSortById) {
  // A fixed seed gives the same ids on each run, so a failure reported by shape and position can
  // be reproduced.
  std::mt19937_64 rng(7);
  for (int shape = 0; shape < 3; ++shape) {
    std::vector<ReadIndexEntry> entries;
    for (uint32_t i = 0; i < 5000; ++i) {
      ReadId id;
      for (auto& byte : id.bytes) byte = static_cast<uint8_t>(rng());
      if (shape == 1) id.bytes[0] = id.bytes[1] = id.bytes[2] = 0xab;  // one shared prefix
      if (shape == 2) id.bytes[15] = id.bytes[14] = 0, id.bytes[5] = static_cast<uint8_t>(rng() % 3);
      if (shape == 2) std::fill(id.bytes.begin(), id.bytes.begin() + 5, uint8_t{1});  // many duplicates
      // Batch and row grow with i, entry 1234 becoming batch 12, row 34. The input is thus in
      // place order, which is what makes a stable sort by id the right expected result.
      entries.push_back({id, i / 100, i % 100});
    }
    std::vector<ReadIndexEntry> expected = entries;
    std::stable_sort(expected.begin(), expected.end(), [](const auto& x, const auto& y) {
      return x.read_id.bytes < y.read_id.bytes;
    });
    ReadIndex index(entries);
    ASSERT_EQ(index.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Batch and row together identify one input entry, so matching all three fields shows that
      // whole entries moved along with their ids.
      ASSERT_EQ(index.entries()[i].read_id, expected[i].read_id) << "shape " << shape << " at " << i;
      ASSERT_EQ(index.entries()[i].batch, expected[i].batch) << "shape " << shape << " at " << i;
      ASSERT_EQ(index.entries()[i].row, expected[i].row) << "shape " << shape << " at " << i;
      // a lookup finds the last of the equal ids
      size_t last = i;
      while (last + 1 < expected.size() && expected[last + 1].read_id == expected[i].read_id) ++last;
      ASSERT_EQ(index.lookup(expected[i].read_id), last) << "shape " << shape << " at " << i;
    }
  }
}

// Planning first and decoding into buffers made from the plan gives what
// get_signals gives, in parts and with a sample limit; a buffer of another
// length and requests beyond the plan are refused.
TEST(SignalAccess, PlannedDecodeMatchesGetSignals) {
  auto files = real_files();
  if (files.empty()) GTEST_SKIP() << "no sample files beside the repository";
  auto file = *FileReader::open(files.front());
  auto reads = all_reads(*file);
  ASSERT_GE(reads.size(), 3u);
  std::vector<SignalRequest> requests;
  for (const auto& r : reads) requests.push_back({r.read_id, r.signal_rows});
  for (uint64_t limit : {kNoSampleLimit, uint64_t{0}, uint64_t{1000}}) {
    auto expected = get_signals(*file, requests, limit);
    ASSERT_TRUE(expected) << expected.error().message();
    auto plan = plan_signals(*file, requests, limit);
    ASSERT_TRUE(plan) << plan.error().message();
    ASSERT_EQ(plan->size(), requests.size());
    std::vector<std::vector<int16_t>> buffers;
    std::vector<std::span<int16_t>> outs;
    // Buffers start out filled with -7 instead of zero, so samples the decoder leaves unwritten
    // are likely to show up in the comparison.
    for (size_t i = 0; i < plan->size(); ++i) buffers.emplace_back(plan->lengths[i], int16_t{-7});
    // The spans borrow from buffers, which must stay alive and keep their sizes until both decodes
    // are done.
    for (auto& b : buffers) outs.emplace_back(b);
    const size_t half = outs.size() / 2;
    // The third argument is the index of the first request to decode, and the spans stand for the
    // requests from there on. With 5 reads half is 2, so this call fills buffers 0 and 1 and the
    // next fills 2 to 4.
    ASSERT_TRUE(decode_planned(*file, *plan, 0, std::span(outs).first(half)));
    ASSERT_TRUE(decode_planned(*file, *plan, half, std::span(outs).subspan(half)));
    for (size_t i = 0; i < buffers.size(); ++i) EXPECT_EQ(buffers[i], (*expected)[i].samples) << i;
  }
  auto plan = plan_signals(*file, requests, kNoSampleLimit);
  ASSERT_TRUE(plan);
  // One sample less than the plan gives for request 0. This needs the first read to have at least
  // one sample.
  std::vector<int16_t> short_buffer(plan->lengths[0] - 1);
  std::vector<std::span<int16_t>> wrong{short_buffer};
  EXPECT_FALSE(decode_planned(*file, *plan, 0, wrong));
  // plan->size() is one past the last request, so a single buffer starting there already reaches
  // beyond the plan.
  EXPECT_FALSE(decode_planned(*file, *plan, plan->size(), wrong));
}
