/*
 * Checks that signal rows fetched through a SignalLocator carry the right read id, sample count
 * and stored bytes, and that damaged tables fail with an exact message. Most tests build table
 * bytes in memory, derive the locator from them, fetch rows by their global number and compare
 * them with the source chunks. Fetched rows point into the table, so its bytes must outlive them.
 * Malformed batches are assembled buffer by buffer or word by word, sometimes with a locator
 * written by hand. The last test compares sample files with Arrow's own reader.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/pod5/reader/signal_fetch.hpp"
#include "core/pod5/reader/signal_table.hpp"
#include "ipc_test_support.hpp"

using namespace marrowfin;
using namespace ipc_test;

namespace {

// Success becomes the text "<ok>", so a call that unexpectedly succeeds shows up as a plain string
// mismatch instead of an access to an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// The parser takes a std::span and the fetch takes a ByteSpan, hence two helpers. Both only
// borrow, so the Bytes must outlive the view.
std::span<const uint8_t> sp(const Bytes& b) { return {b.data(), b.size()}; }
ByteSpan bs(const Bytes& b) { return {b.data(), b.size()}; }

// A failed parse is recorded but does not end the test. The empty locator returned instead has no
// rows, so later fetches report out of bounds rather than using a failed result.
SignalLocator locate(const Bytes& table) {
  auto loc = parse_ipc_table(sp(table), std::nullopt, std::nullopt);
  EXPECT_TRUE(loc) << loc.error().message();
  return loc ? *loc : SignalLocator{};
}

// The index in the flat list equals the global row number used in requests. Batches of 3, 0, 4 and
// 2 chunks put the first chunk of batch 2 at index 3, as the empty batch adds nothing.
std::vector<Chunk> flatten(const std::vector<std::vector<Chunk>>& batches) {
  std::vector<Chunk> all;
  for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
  return all;
}

void expect_row(const SignalRow& row, const Chunk& chunk, bool raw) {
  EXPECT_EQ(row.read_id, chunk.id);
  EXPECT_EQ(row.samples, chunk.samples);
  EXPECT_EQ(row.raw, raw);
  if (raw) {
    // The size is checked fatally first, because memcmp would otherwise read past the shorter
    // side. Each raw sample takes two bytes.
    ASSERT_EQ(row.size, 2 * chunk.raw.size());
    EXPECT_EQ(std::memcmp(row.data, chunk.raw.data(), row.size), 0);
  } else {
    // Compares the compressed bytes as stored, since fetching does not decode them.
    EXPECT_EQ(Bytes(row.data, row.data + row.size), chunk.vbz);
  }
}

// The buffers of a signal batch in either layout.
std::vector<Bytes> signal_buffers(const std::vector<Chunk>& chunks, bool raw) {
  Bytes ids, offsets, data, samples;
  // Counts in the unit of the column's offsets: samples for raw data, bytes for VBZ. A raw chunk
  // of 5 samples appends 10 bytes but moves the end by 5.
  int64_t end = 0;
  // The leading zero makes one more offset than rows, so two rows give three offsets, the 24 bytes
  // that the size errors below ask for.
  put<int64_t>(offsets, 0);
  for (const Chunk& c : chunks) {
    append(ids, c.id.bytes.data(), 16);
    if (raw) {
      append(data, c.raw.data(), 2 * c.raw.size());
      end += static_cast<int64_t>(c.raw.size());
    } else {
      append(data, c.vbz.data(), c.vbz.size());
      end += static_cast<int64_t>(c.vbz.size());
    }
    put<int64_t>(offsets, end);
    put<uint32_t>(samples, c.samples);
  }
  // The empty entries are Arrow validity bitmaps, which may have no bytes when nothing is null.
  // Raw signal is a list column whose child values have a bitmap of their own, hence 8 buffers,
  // while the binary VBZ column makes 7.
  if (raw) return {{}, ids, {}, offsets, {}, data, {}, samples};
  return {{}, ids, {}, offsets, data, {}, samples};
}

// A record-batch message whose body holds `buffers` one after another.
Message buffers_message(int64_t rows, const std::vector<Bytes>& buffers, bool legacy = false) {
  MessageSpec spec{.length = rows, .legacy = legacy};
  for (const Bytes& b : buffers) {
    // The position is taken before the bytes are appended, and the length leaves out the padding.
    // A 5-byte buffer at 0 is listed as {0, 5}, and the next one starts at 8.
    spec.buffers.push_back({static_cast<int64_t>(spec.body.size()), static_cast<int64_t>(b.size())});
    append(spec.body, b.data(), b.size());
    pad8(spec.body);
  }
  return batch_message(spec);
}

// The parameter says whether the signal is stored raw (true) or as VBZ (false).
class FetchBothLayouts : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(FetchBothLayouts, RowsComeBackInRequestOrder) {
  bool raw = GetParam();
  auto batches = make_chunks({3, 0, 4, 2});  // row starts 0, 3, 3, 7, 9
  auto all = flatten(batches);
  Bytes table = signal_table(batches, raw);
  SignalLocator loc = locate(table);
  ASSERT_EQ(loc.total_rows, 9u);

  // Last row, descending runs, a duplicate, and row 3: the first row of batch
  // 2, which shares its start with the empty batch 1.
  const std::vector<uint64_t> request = {8, 0, 3, 3, 7, 2, 6, 1};
  auto rows = fetch_signal_rows(loc, request, bs(table));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), request.size());
  for (size_t i = 0; i < request.size(); ++i) {
    SCOPED_TRACE(i);
    expect_row((*rows)[i], all[request[i]], raw);
  }
  EXPECT_EQ((*rows)[2].data, (*rows)[3].data);  // both point into the table
  // The row's bytes must lie inside the table, which shows that the fetch returned a view and not
  // a copy.
  EXPECT_GE((*rows)[0].data, table.data());
  EXPECT_LE((*rows)[0].data + (*rows)[0].size, table.data() + table.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, FetchBothLayouts, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Raw" : "Vbz"); });

TEST(FetchSignalRows, EmptyRequestReadsNothing) {
  SignalLocator loc = locate(signal_table(make_chunks({2}), false));
  // The null table shows that an empty request succeeds without needing any table bytes.
  auto rows = fetch_signal_rows(loc, {}, ByteSpan{nullptr, 0});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST(FetchSignalRows, RowBeyondTheTableFailsBeforeDecoding) {
  Bytes table = signal_table(make_chunks({3, 0, 4, 2}), false);
  SignalLocator loc = locate(table);
  // Nine rows are numbered 0 to 8, so 9 is the smallest number that must be refused.
  EXPECT_EQ(error_of(fetch_signal_rows(loc, std::vector<uint64_t>{9}, bs(table))),
            "Invalid state: Signal row 9 out of bounds (signal table has 9 rows)");
  // The first offending row in request order is named; nothing is decoded,
  // so a table that cannot be decoded does not matter.
  EXPECT_EQ(error_of(fetch_signal_rows(loc, std::vector<uint64_t>{0, 12, 10}, ByteSpan{nullptr, 0})),
            "Invalid state: Signal row 12 out of bounds (signal table has 9 rows)");
  // A default locator has no rows, so even row 0 is refused although the table itself is good.
  EXPECT_EQ(error_of(fetch_signal_rows(SignalLocator{}, std::vector<uint64_t>{0}, bs(table))),
            "Invalid state: Signal row 0 out of bounds (signal table has 0 rows)");
}

TEST(FetchSignalRows, ManyBatchesInAnyOrder) {
  std::vector<int> sizes;
  // Sizes repeat 0, 1, 2, 3, so every fourth batch is empty and shares its row start with the
  // batch after it. The 40 batches hold 60 rows in all.
  for (int i = 0; i < 40; ++i) sizes.push_back(i % 4);
  auto batches = make_chunks(sizes);
  auto all = flatten(batches);
  Bytes table = signal_table(batches, false);
  SignalLocator loc = locate(table);
  std::vector<uint64_t> request;
  // The test comes before the decrement, so the body sees 59 down to 0 and the unsigned counter
  // does not wrap early. The next loop adds every third row again in ascending order, giving 20
  // duplicates far from their first mention.
  for (uint64_t r = all.size(); r-- > 0;) request.push_back(r);
  for (uint64_t r = 0; r < all.size(); r += 3) request.push_back(r);
  auto rows = fetch_signal_rows(loc, request, bs(table));
  ASSERT_TRUE(rows) << rows.error().message();
  for (size_t i = 0; i < request.size(); ++i) expect_row((*rows)[i], all[request[i]], false);
}

TEST(FetchSignalRows, HandMadeBatchesInBothPrefixForms) {
  auto batches = make_chunks({2, 3});
  for (bool raw : {false, true}) {
    // The first message uses the older Arrow prefix, a length alone, and the second puts the
    // continuation marker before it. Having both in one table shows that the form is recognised
    // for each batch separately.
    Bytes table = ipc_file_from({buffers_message(2, signal_buffers(batches[0], raw), /*legacy=*/true),
                                 buffers_message(3, signal_buffers(batches[1], raw))});
    SignalLocator loc = locate(table);
    // The batches start at rows 0 and 2, so row 4 is the third of batch 1, row 1 the second of
    // batch 0, and row 2 the first of batch 1.
    auto rows = fetch_signal_rows(loc, std::vector<uint64_t>{4, 1, 2}, bs(table));
    ASSERT_TRUE(rows) << rows.error().message();
    expect_row((*rows)[0], batches[1][2], raw);
    expect_row((*rows)[1], batches[0][1], raw);
    expect_row((*rows)[2], batches[1][0], raw);
  }
}

TEST(FetchSignalRows, MalformedBatchBuffers) {
  auto chunks = make_chunks({2})[0];
  auto vbz = signal_buffers(chunks, false);
  auto raw = signal_buffers(chunks, true);
  // Takes the buffers by value, so each case alters one buffer of a fresh copy and the others stay
  // valid.
  auto with = [](std::vector<Bytes> buffers, size_t i, Bytes b) {
    buffers[i] = std::move(b);
    return buffers;
  };
  auto offsets = [](std::initializer_list<int64_t> values) {
    Bytes b;
    for (int64_t v : values) put<int64_t>(b, v);
    return b;
  };
  // The buffer count selects the layout, so the cases sit just outside the two accepted counts:
  // VBZ without its last buffer makes 6, and raw with an extra empty one makes 9.
  std::vector<Bytes> six(vbz.begin(), vbz.end() - 1);
  std::vector<Bytes> nine = raw;
  nine.push_back({});

  struct Case {
    const char* name;
    std::vector<Bytes> buffers;
    std::string text;
  };
  // For two rows the sizes wanted are 32, 24 and 8 bytes. The altered offset lists still hold
  // three values, so they pass the size check and only the range check of a row can catch them. In
  // {0, 5, 4} the second row would run from 5 back to 4.
  const Case cases[] = {
      {"six", six, "Invalid Arrow IPC: Expected 7 (vbz) or 8 (uncompressed) signal-table buffers, found 6"},
      {"nine", nine, "Invalid Arrow IPC: Expected 7 (vbz) or 8 (uncompressed) signal-table buffers, found 9"},
      {"short samples", with(vbz, 6, Bytes(4, 0)),
       "Invalid Arrow IPC: Unexpected signal-table buffer sizes. Found: read_id=32 (want 32), offsets=24 "
       "(want 24), samples=4 (want 8)"},
      {"short ids", with(raw, 1, Bytes(16, 0)),
       "Invalid Arrow IPC: Unexpected signal-table buffer sizes. Found: read_id=16 (want 32), offsets=24 "
       "(want 24), samples=8 (want 8)"},
      {"end before start", with(vbz, 3, offsets({0, 5, 4})), "Invalid state: signal data out of bounds"},
      {"end past data", with(vbz, 3, offsets({0, 3, 1000})), "Invalid state: signal data out of bounds"},
      {"negative raw offset", with(raw, 3, offsets({0, -1, 2})), "Invalid state: signal data out of bounds"},
  };
  for (const Case& c : cases) {
    Bytes table = ipc_file_from({buffers_message(2, c.buffers)});
    SignalLocator loc = locate(table);
    // Both rows are requested because some cases damage only the second one.
    EXPECT_EQ(error_of(fetch_signal_rows(loc, std::vector<uint64_t>{0, 1}, bs(table))), c.text) << c.name;
  }

  // Buffer positions outside the body.
  MessageSpec outside{.length = 2};
  // Only the last entry, the samples buffer, has a bad position. Its length is wrong too, 2
  // instead of 8, but the position is reported, so slicing comes before the size check.
  outside.buffers = {{0, 0}, {0, 32}, {0, 0}, {0, 24}, {0, 8}, {0, 0}, {-1, 2}};
  outside.body = Bytes(64, 0);
  Bytes table = ipc_file_from({batch_message(outside)});
  EXPECT_EQ(error_of(fetch_signal_rows(locate(table), std::vector<uint64_t>{0}, bs(table))),
            "Invalid Arrow IPC: slice offset overflow");
  // The length is now the 8 bytes wanted, but 60 + 8 is 68 and the body has 64.
  outside.buffers[6] = {60, 8};
  table = ipc_file_from({batch_message(outside)});
  EXPECT_EQ(error_of(fetch_signal_rows(locate(table), std::vector<uint64_t>{0}, bs(table))),
            "Invalid Arrow IPC: slice out of bounds");
  // No buffer list at all counts as zero buffers.
  table = ipc_file_from({batch_message({.length = 2, .has_buffers = false})});
  EXPECT_EQ(error_of(fetch_signal_rows(locate(table), std::vector<uint64_t>{0}, bs(table))),
            "Invalid Arrow IPC: Expected 7 (vbz) or 8 (uncompressed) signal-table buffers, found 0");
}

TEST(FetchSignalRows, MalformedBatchMessages) {
  const uint32_t kMark = 0xFFFFFFFFu;
  struct Case {
    Bytes table;
    IpcBlock block;
    const char* text;
  };
  // In the first case 8 + 8 + 8 is 24, past a 16-byte table. The last four reach into 8 bytes of
  // metadata: root offset 100 lies outside it, and at 6 a 4-byte read would end at 10. With the
  // root at 4, a stored 9 puts the vtable at 4 - 9 = -5, and a stored 0 puts it at 4, where the
  // length read is 0.
  const Case cases[] = {
      {Bytes(16, 0), {8, 8, 8, 1}, "Invalid Arrow IPC: Batch range out of bounds"},
      {Bytes(16, 0), {-8, 8, 0, 1}, "Invalid Arrow IPC: Batch range out of bounds"},
      {Bytes(16, 0), {0, 4, -8, 1}, "Invalid Arrow IPC: Batch range out of bounds"},
      {words({kMark, 8}), {0, 3, 0, 1}, "Invalid Arrow IPC: i32 read out of bounds"},
      {words({kMark, 8}), {0, 7, 0, 1}, "Invalid Arrow IPC: i32 read out of bounds"},
      {words({kMark, static_cast<uint32_t>(-1), 0, 0}),
       {0, 16, 0, 1},
       "Invalid Arrow IPC: Metadata length overflow"},
      // 8 + size is 2^64 - 1: rounding it up to 8 would wrap.
      {words({kMark, static_cast<uint32_t>(-9), 0, 0}),
       {0, 16, 0, 1},
       "Invalid Arrow IPC: Batch body out of bounds"},
      {words({kMark, 12, 0, 0}), {0, 16, 0, 1}, "Invalid Arrow IPC: Batch body out of bounds"},
      {words({kMark, 3, 0, 0}), {0, 16, 0, 1}, "Invalid Arrow IPC: Metadata too small"},
      {words({static_cast<uint32_t>(-5), 0, 0, 0}), {0, 16, 0, 1}, "Invalid Arrow IPC: Metadata too small"},
      {words({kMark, 8, 100, 0}), {0, 16, 0, 1}, "Invalid Arrow IPC: Invalid root offset"},
      {words({kMark, 8, 6, 0}), {0, 16, 0, 1}, "Invalid Arrow IPC: i32 read out of bounds"},
      {words({kMark, 8, 4, 9}), {0, 16, 0, 1}, "Invalid Arrow IPC: Invalid negative FlatBuffer offset"},
      {words({kMark, 8, 4, 0}), {0, 16, 0, 1}, "Invalid Arrow IPC: Invalid vtable"},
  };
  for (const Case& c : cases) {
    // The locator is filled in by hand because these bytes are not a whole table that could be
    // parsed. row_starts has one entry more than blocks, the last being the total.
    SignalLocator loc;
    loc.blocks = {c.block};
    loc.row_starts = {0, 1};
    loc.total_rows = 1;
    EXPECT_EQ(error_of(fetch_signal_rows(loc, std::vector<uint64_t>{0}, bs(c.table))), c.text) << c.text;
  }
}

TEST(FetchSignalRows, LocatorThatDisagreesWithTheBatchIsCaught) {
  Bytes table = signal_table(make_chunks({3, 2}), false);
  // Hints accepted on trust would look like this: the batches swap sizes.
  SignalLocator loc = locate(table);
  // The total stays 5, so row 0 passes the bounds check and still leads to batch 0. That batch
  // really holds 3 ids, 48 bytes, where the claimed 2 rows call for 32.
  loc.blocks[0].row_count = 2;
  loc.blocks[1].row_count = 3;
  loc.row_starts = {0, 2, 5};
  EXPECT_EQ(error_of(fetch_signal_rows(loc, std::vector<uint64_t>{0}, bs(table))),
            "Invalid Arrow IPC: Unexpected signal-table buffer sizes. Found: read_id=48 (want 32), "
            "offsets=32 (want 24), samples=12 (want 8)");
}

TEST(FetchSignalRows, TwoFailingBatchesGiveOneError) {
  auto batches = make_chunks({2, 2, 2, 2});
  auto good = [&](int i) { return buffers_message(2, signal_buffers(batches[i], false)); };
  auto vbz = signal_buffers(batches[1], false);
  std::vector<Bytes> six(vbz.begin(), vbz.end() - 1);
  std::vector<Bytes> nine = signal_buffers(batches[3], true);
  nine.push_back({});
  // Batches 1 and 3 are broken in different ways, so the message tells which of them was reported.
  Bytes table = ipc_file_from({good(0), buffers_message(2, six), good(2), buffers_message(2, nine)});
  SignalLocator loc = locate(table);
  const std::string expected =
      "Invalid Arrow IPC: Expected 7 (vbz) or 8 (uncompressed) signal-table buffers, found ";
  const std::string six_text = expected + "6";
  const std::string nine_text = expected + "9";
  // Rows 2 and 3 lie in the 6-buffer batch and rows 6 and 7 in the 9-buffer one. Either error is
  // accepted, as the order in which batches fail is not part of the contract, and the repeats give
  // a varying order a chance to show.
  for (int round = 0; round < 20; ++round) {
    auto rows = fetch_signal_rows(loc, std::vector<uint64_t>{7, 0, 2, 5, 3, 6}, bs(table));
    ASSERT_FALSE(rows);
    std::string text = rows.error().message();
    EXPECT_TRUE(text == six_text || text == nine_text) << text;
  }
  // Rows of the good batches alone still come back.
  EXPECT_TRUE(fetch_signal_rows(loc, std::vector<uint64_t>{4, 0, 5}, bs(table)));
}

TEST(FetchSignalRows, SampleFilesAgreeWithArrowsOwnReader) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const char* name : {"converted_2020.pod5", "minknow_22_12.pod5"}) {
    fs::path path = fs::path(MARROWFIN_TESTDATA_DIR) / name;
    // A missing file is passed over, and the test counts as skipped only when neither was found.
    if (!fs::exists(path)) continue;
    ++files;
    SCOPED_TRACE(name);
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto footer = Footer::parse(file.data(), file.size());
    ASSERT_TRUE(footer) << footer.error().message();
    auto span = signal_table_bytes(*footer, file.data(), file.size());
    ASSERT_TRUE(span);
    auto loc = parse_ipc_table(as_span(*span), std::nullopt, std::nullopt);
    ASSERT_TRUE(loc) << loc.error().message();
    ASSERT_GT(loc->total_rows, 0u);
    std::vector<uint64_t> request;
    // Asks for every row from last to first, so a fetch that returned table order instead of
    // request order would fail below.
    for (uint64_t r = loc->total_rows; r-- > 0;) request.push_back(r);
    auto rows = fetch_signal_rows(*loc, request, *span);
    ASSERT_TRUE(rows) << rows.error().message();

    // This Arrow buffer does not own its memory, so file must stay alive while the reader and its
    // batches are in use.
    auto buffer = std::make_shared<arrow::Buffer>(span->data, static_cast<int64_t>(span->size));
    auto reader = arrow::ipc::RecordBatchFileReader::Open(std::make_shared<arrow::io::BufferReader>(buffer))
                      .ValueOrDie();
    ASSERT_EQ(static_cast<size_t>(reader->num_record_batches()), loc->blocks.size());
    uint64_t global = 0;
    for (int b = 0; b < reader->num_record_batches(); ++b) {
      auto batch = reader->ReadRecordBatch(b).ValueOrDie();
      auto ids = batch->GetColumnByName("read_id");
      auto signal = std::dynamic_pointer_cast<arrow::LargeBinaryArray>(batch->GetColumnByName("signal"));
      auto samples = std::dynamic_pointer_cast<arrow::UInt32Array>(batch->GetColumnByName("samples"));
      // The casts give null for a column of another type, so this also requires the signal to be
      // stored as large binary, the VBZ form.
      ASSERT_TRUE(ids && signal && samples);
      // Buffer 1 of a fixed-width column holds its values. Reading it directly bypasses the
      // array's offset, which is therefore added by hand at 16 bytes per id.
      auto id_values = ids->data()->buffers[1]->data() + 16 * ids->offset();
      for (int64_t i = 0; i < batch->num_rows(); ++i, ++global) {
        // Undoes the descending request: with 9 rows, global row 0 is at index 8 and global row 8
        // at index 0.
        const SignalRow& row = (*rows)[loc->total_rows - 1 - global];
        EXPECT_EQ(row.read_id, ReadId::from_bytes(id_values + 16 * i));
        EXPECT_EQ(row.samples, samples->Value(i));
        EXPECT_FALSE(row.raw);
        auto view = signal->GetView(i);
        ASSERT_EQ(row.size, view.size());
        EXPECT_EQ(std::memcmp(row.data, view.data(), view.size()), 0);
      }
    }
    // Shows that Arrow's batches together covered every row the locator counted, so none went
    // uncompared.
    EXPECT_EQ(global, loc->total_rows);
  }
  if (files == 0) GTEST_SKIP() << "no sample files in " << MARROWFIN_TESTDATA_DIR;
}
