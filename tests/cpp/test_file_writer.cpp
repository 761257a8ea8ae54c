// The file writer: layout written at open and close, signal batches, run
// information, and what a failed write does.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>

#include "core/pod5/footer.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/reader/signal_fetch.hpp"
#include "core/pod5/reader/signal_locator.hpp"
#include "core/pod5/writer/file_writer.hpp"
#include "temp_dir.hpp"
#include "writer_support.hpp"

using namespace marrowfin;
using namespace marrowfin_test;
namespace fs = std::filesystem;

namespace {

// Expected first 64 bytes of each embedded table: "ARROW1" and then 58 zero bytes. Comparing the
// whole block checks the padding as well as the magic, and message_schema() skips the same 64
// bytes.
const std::vector<uint8_t> kArrowMagic64 = [] {
  std::vector<uint8_t> m(64, 0);
  std::memcpy(m.data(), "ARROW1", 6);
  return m;
}();

// The size test comes first, so memcmp runs only when at + what.size() is within the vector. A
// range that ends beyond a truncated file therefore shows up as a failed expectation.
bool holds(const std::vector<uint8_t>& b, size_t at, std::span<const uint8_t> what) {
  return at + what.size() <= b.size() && std::memcmp(b.data() + at, what.data(), what.size()) == 0;
}

struct Chunk {
  ReadId read_id;
  std::vector<int16_t> samples;
};

// Three consecutive chunks share a read id, since i / 3 gives 0, 0, 0, 1 and so on; chunk 249 gets
// id byte 83. Lengths stay within 1 to 500, so no chunk is empty: i = 0 gives 1 sample, i = 13
// gives 482, i = 14 gives 19. As 37 and 500 share no factor, the first 500 lengths all differ, and
// rows returned in the wrong order also differ in sample count.
std::vector<Chunk> make_chunks(size_t n) {
  std::vector<Chunk> out;
  for (size_t i = 0; i < n; ++i) {
    ReadId id;
    id.bytes.fill(static_cast<uint8_t>(i / 3));
    out.push_back({id, random_walk(1 + (i * 37) % 500, static_cast<uint32_t>(i))});
  }
  return out;
}

// Includes values a round trip could lose: a start time below zero, a negative adc_min and a tag
// whose value is empty. Two calls with the same acquisition id give equal run infos.
RunInfo sample_run_info(const std::string& acquisition) {
  RunInfo r;
  r.acquisition_id = acquisition;
  r.acquisition_start_time = -5;
  r.protocol_start_time = 1700000000123;
  r.adc_max = 4095;
  r.adc_min = -4096;
  r.sample_rate = 5000;
  r.experiment_name = "exp";
  r.software = "MinKNOW";
  r.context_tags = {{"a", "1"}, {"b", ""}, {"c", "3"}};
  return r;
}

// The schema of the IPC file's leading schema message (the bytes after the
// magic read as a stream).
std::shared_ptr<arrow::Schema> message_schema(const uint8_t* table, uint64_t length) {
  // The buffer points into the caller's bytes without owning them, so the file contents must stay
  // alive during the call. Dropping the leading 64 bytes puts the reader at the schema message,
  // which is where an Arrow stream begins.
  auto buffer = std::make_shared<arrow::Buffer>(table + 64, static_cast<int64_t>(length - 64));
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(std::make_shared<arrow::io::BufferReader>(buffer));
  // EXPECT is used because the ASSERT macros return without a value and cannot be used in a
  // function that returns a schema.
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  return (*reader)->schema();
}

// Checks entries by position, so the order of the three keys matters as well as their text. A
// failed ASSERT here leaves only this helper; the calling test carries on.
void expect_pod5_schema_metadata(const arrow::Schema& schema, const std::string& identifier) {
  auto md = schema.metadata();
  ASSERT_TRUE(md);
  ASSERT_EQ(md->size(), 3);
  EXPECT_EQ(md->key(0), "MINKNOW:file_identifier");
  EXPECT_EQ(md->value(0), identifier);
  EXPECT_EQ(md->key(1), "MINKNOW:pod5_version");
  EXPECT_EQ(md->value(1), "0.3.44");
  EXPECT_EQ(md->key(2), "MINKNOW:software");
  EXPECT_EQ(md->value(2), "test writer");
}

WriterOptions test_options(bool compressed) {
  WriterOptions o;
  o.software = "test writer";
  // Small enough that 250 rows need several batches, the last of them partly filled.
  o.signal_batch_size = 100;
  o.compress_signal = compressed;
  return o;
}

}  // namespace

TEST(FileWriter, ClosedEmptyGivesTheMinimalFile) {
  TempDir t;
  fs::path dest = t.path() / "empty.pod5";
  auto w = FileWriter::open(dest.string(), test_options(true));
  ASSERT_TRUE(w) << w.error().message();
  // Read before close and compared later with the marker bytes at every section boundary in the
  // finished file.
  auto marker = (*w)->section_marker();
  ASSERT_TRUE((*w)->close());
  EXPECT_EQ((*w)->close().error().message(), "Writer has already been finalized");
  // The destination is the single directory entry, so close has left no working file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);

  auto b = file_bytes(dest);
  EXPECT_TRUE(holds(b, 0, kPod5Signature));
  EXPECT_TRUE(holds(b, 8, marker));
  EXPECT_TRUE(holds(b, 24, kArrowMagic64));
  // The tail is read backwards from the end: signature in the last 8 bytes, marker in the 16
  // before it, footer length in the 8 before that. This puts the length at n - 32.
  size_t n = b.size();
  EXPECT_TRUE(holds(b, n - 8, kPod5Signature));
  EXPECT_TRUE(holds(b, n - 24, marker));
  uint64_t footer_len = load_u64(b, n - 32);
  // Footer bytes end where the length field starts, so the stored length has to cover everything
  // between "FOOTER" and itself, including any padding.
  size_t footer_at = n - 32 - footer_len;
  EXPECT_TRUE(holds(b, footer_at - 8, kFooterMagic));
  EXPECT_TRUE(holds(b, footer_at - 24, marker));

  auto footer = Footer::parse(b.data(), n);
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->file_identifier, (*w)->file_identifier().to_string());
  EXPECT_EQ(footer->software, "test writer");
  EXPECT_EQ(footer->pod5_version, "0.3.44");
  // All three tables, each with its schema and no record batch, each after
  // its own marker; the last one ends where the marker before "FOOTER" begins.
  const std::pair<ContentType, int> tables[] = {
      {ContentType::SignalTable, 3}, {ContentType::RunInfoTable, 20}, {ContentType::ReadsTable, 24}};
  ASSERT_EQ(footer->contents.size(), 3u);
  // Tracks where the next table must start. The first follows the 8-byte signature and the 16-byte
  // marker, hence 24.
  uint64_t at = 24;
  auto reader = FileReader::open(dest.string());
  ASSERT_TRUE(reader) << reader.error().message();
  for (size_t i = 0; i < 3; ++i) {
    const EmbeddedFile& e = footer->contents[i];
    EXPECT_EQ(e.content_type, tables[i].first);
    EXPECT_EQ(e.offset, at);
    EXPECT_TRUE(holds(b, e.offset, kArrowMagic64));
    // Rounds the table's end up to a multiple of 8, where the marker must sit. With offset 24 and
    // length 1001 the end is 1025, the marker is at 1032, and the next table is expected at 1048.
    at = (e.offset + e.length + 7) / 8 * 8;
    EXPECT_TRUE(holds(b, at, marker));
    at += 16;
    auto table = (*reader)->open_embedded_table(e);
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ((*table)->num_record_batches(), 0);
    EXPECT_EQ((*table)->schema()->num_fields(), tables[i].second);
    expect_pod5_schema_metadata(*(*table)->schema(), footer->file_identifier);
  }
  // After the last table the position has already moved past the marker, so it must land on the
  // 8-byte "FOOTER" magic just ahead of the footer bytes.
  EXPECT_EQ(at, footer_at - 8);

  // Every reading path sees zero rows.
  EXPECT_TRUE((*reader)->run_infos().empty());
  EXPECT_EQ(*read_batch_count(**reader), 0u);
  auto located = signal_locator(**reader);
  ASSERT_TRUE(located) << located.error().message();
  EXPECT_EQ(located->locator->total_rows, 0u);
  EXPECT_TRUE(located->locator->blocks.empty());
  EXPECT_TRUE(signal_batch_rows(**reader).empty());
  // Asking for no rows succeeds even on an empty table; asking for row 0 is an error, because
  // valid rows are those below the row count.
  auto none = fetch_signal_rows(*located->locator, std::vector<uint64_t>{}, located->table);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fetch_signal_rows(*located->locator, std::vector<uint64_t>{0}, located->table).error().message(),
            "Invalid state: Signal row 0 out of bounds (signal table has 0 rows)");
}

// The parameter sets compress_signal: true stores each chunk as compressed bytes, false as a list
// of 16-bit samples.
class SignalBatches : public ::testing::TestWithParam<bool> {};

TEST_P(SignalBatches, RowsReadBackThroughBothRoutes) {
  const bool compressed = GetParam();
  TempDir t;
  fs::path dest = t.path() / "signal.pod5";
  auto w = std::move(*FileWriter::open(dest.string(), test_options(compressed)));
  auto chunks = make_chunks(250);
  std::vector<std::shared_ptr<const arrow::Buffer>> bytes;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // The encoded bytes are kept so that both read routes can be compared with exactly what was
    // queued.
    bytes.push_back(chunk_bytes(chunks[i].samples, compressed));
    auto row = w->queue_signal_row({chunks[i].read_id, bytes.back(), static_cast<uint32_t>(chunks[i].samples.size())});
    ASSERT_TRUE(row);
    // Row numbers run over the whole file, 0 to 249, and do not restart when a batch of 100 fills.
    EXPECT_EQ(*row, i);
  }
  RunInfo first = sample_run_info("acq-1"), second = sample_run_info("acq-1");
  // The two run infos share an acquisition id and differ only in tracking_id, yet each must keep
  // its own index and contents.
  second.tracking_id = {{"x", "y"}};
  EXPECT_EQ(*w->add_run_info(first), 0u);
  EXPECT_EQ(*w->add_run_info(second), 1u);
  std::string identifier = w->file_identifier().to_string();
  ASSERT_TRUE(w->close());

  auto file = std::move(*FileReader::open(dest.string()));
  ASSERT_EQ(file->run_infos().size(), 2u);
  EXPECT_EQ(file->run_infos()[0], first);
  EXPECT_EQ(file->run_infos()[1], second);
  const EmbeddedFile* signal = file->footer().find(ContentType::SignalTable);
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->offset, 24u);
  for (const auto& e : file->footer().contents) EXPECT_EQ(e.offset % 8, 0u);
  auto b = file_bytes(dest);
  EXPECT_TRUE(holds(b, 24, kArrowMagic64));

  // Fast route: the locator parsed from the table's own footer.
  auto located = signal_locator(*file);
  ASSERT_TRUE(located) << located.error().message();
  std::vector<uint64_t> batch_rows;
  for (const auto& block : located->locator->blocks) {
    batch_rows.push_back(block.row_count);
    EXPECT_EQ(block.offset % 64, 0);
  }
  // 250 rows at 100 per batch: two full batches, then the remaining 50 written by close.
  EXPECT_EQ(batch_rows, (std::vector<uint64_t>{100, 100, 50}));
  std::vector<uint64_t> wanted(250);
  std::iota(wanted.begin(), wanted.end(), 0);
  auto rows = fetch_signal_rows(*located->locator, wanted, located->table);
  ASSERT_TRUE(rows) << rows.error().message();
  for (size_t i = 0; i < 250; ++i) {
    const SignalRow& r = (*rows)[i];
    // Sizes must match before the memcmp below, which reads r.size bytes from both sides.
    ASSERT_EQ(r.size, static_cast<uint64_t>(bytes[i]->size()));
    EXPECT_EQ(std::memcmp(r.data, bytes[i]->data(), r.size), 0) << i;
    EXPECT_EQ(r.read_id, chunks[i].read_id);
    EXPECT_EQ(r.samples, chunks[i].samples.size());
    EXPECT_EQ(r.raw, !compressed);
  }

  // Arrow route: the IPC file reader over the embedded table.
  auto table = std::move(*file->open_embedded_table(*signal));
  expect_pod5_schema_metadata(*table->schema(), identifier);
  // An Arrow IPC file stores its schema twice, in the leading message and in the table's footer.
  // The file reader takes the footer's copy, so the leading one needs its own check.
  expect_pod5_schema_metadata(*message_schema(b.data() + 24, signal->length), identifier);
  for (int f = 0; f < 3; ++f) {
    auto md = table->schema()->field(f)->metadata();
    // Field 0 carries an extension type in both modes. Field 1 carries one only when compressed,
    // since raw samples are a plain Arrow list; field 2 never does.
    bool marked = f == 0 || (f == 1 && compressed);
    ASSERT_EQ(md != nullptr && md->size() > 0, marked) << f;
    if (marked) {
      EXPECT_EQ(md->size(), 1);
      EXPECT_EQ(md->key(0), "ARROW:extension:name");
    }
    EXPECT_FALSE(table->schema()->field(f)->nullable());
  }
  // Counts rows across batches, matching each batch-local row r to its entry in the flat chunks
  // and bytes vectors.
  size_t global = 0;
  for (int bi = 0; bi < table->num_record_batches(); ++bi) {
    auto batch = *table->ReadRecordBatch(bi);
    // Buffers come zero-copy out of the map: their addresses show the layout.
    for (const auto& column : batch->columns()) {
      std::vector<std::shared_ptr<arrow::ArrayData>> parts{column->data()};
      // A raw signal column keeps only offsets in its own buffers; the samples are in the child
      // array, so its buffers are checked too.
      if (!column->data()->child_data.empty()) parts.push_back(column->data()->child_data[0]);
      for (const auto& part : parts)
        for (const auto& buffer : part->buffers)
          if (buffer && buffer->size() > 0) {
            // Alignment is measured from the start of the table, which is at file offset 24. A
            // buffer 128 bytes into the table passes although its file offset, 152, is not a
            // multiple of 64.
            EXPECT_EQ((buffer->address() - (reinterpret_cast<uintptr_t>(file->data()) + 24)) % 64, 0u);
          }
    }
    for (int64_t r = 0; r < batch->num_rows(); ++r, ++global) {
      std::string_view value;
      if (compressed) {
        value = std::static_pointer_cast<arrow::LargeBinaryArray>(batch->column(1))->GetView(r);
      } else {
        auto list = std::static_pointer_cast<arrow::LargeListArray>(batch->column(1));
        auto values = std::static_pointer_cast<arrow::Int16Array>(list->values());
        // List offsets and lengths count samples, not bytes. The offset is added to an int16_t
        // pointer, which scales it, while the length has to be doubled to give bytes.
        value = std::string_view(reinterpret_cast<const char*>(values->raw_values() + list->value_offset(r)),
                                 2 * static_cast<size_t>(list->value_length(r)));
      }
      ASSERT_EQ(value.size(), static_cast<size_t>(bytes[global]->size()));
      EXPECT_EQ(std::memcmp(value.data(), bytes[global]->data(), value.size()), 0);
      EXPECT_EQ(std::static_pointer_cast<arrow::UInt32Array>(batch->column(2))->Value(r),
                chunks[global].samples.size());
    }
  }
  // Guards against the loops passing because they visited too few batches or rows.
  EXPECT_EQ(global, 250u);
}

INSTANTIATE_TEST_SUITE_P(VbzAndRaw, SignalBatches, ::testing::Values(true, false));

TEST(FileWriter, MarkersAndIdentifiersDifferBetweenFiles) {
  TempDir t;
  std::vector<std::array<uint8_t, 16>> markers;
  std::vector<ReadId> ids;
  for (int i = 0; i < 2; ++i) {
    auto w = std::move(*FileWriter::open((t.path() / std::to_string(i)).string(), test_options(true)));
    markers.push_back(w->section_marker());
    ids.push_back(w->file_identifier());
    // The marker and the identifier of a single file must be distinct values, not one value used
    // twice.
    EXPECT_NE(ReadId{w->section_marker()}, w->file_identifier());
    // These are the fixed bits of a random UUID: the high half of byte 6 is version 4, and the top
    // two bits of byte 8 are binary 10. For example, 0x4A >> 4 is 4 and 0xB3 >> 6 is 2.
    EXPECT_EQ(markers.back()[6] >> 4, 4);
    EXPECT_EQ(markers.back()[8] >> 6, 2);
    ASSERT_TRUE(w->close());
  }
  EXPECT_NE(markers[0], markers[1]);
  EXPECT_NE(ids[0], ids[1]);
}

TEST(FileWriter, AbortLeavesNothing) {
  TempDir t;
  fs::path dest = t.path() / "kept";
  std::ofstream(dest) << "old";
  auto w = std::move(*FileWriter::open(dest.string(), test_options(true)));
  auto chunk = chunk_bytes(random_walk(1000, 1), true);
  // One row out of a batch of 100, so abort is called with a batch only partly filled.
  ASSERT_TRUE(w->queue_signal_row({ReadId{}, chunk, 1000}));
  ASSERT_TRUE(w->abort());
  // Abort finalizes the writer, so a second abort and a later close get the same error.
  EXPECT_EQ(w->abort().error().message(), "Writer has already been finalized");
  EXPECT_EQ(w->close().error().message(), "Writer has already been finalized");
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);
  // Three bytes is the length of "old": the earlier file was neither replaced nor truncated.
  EXPECT_EQ(file_bytes(dest).size(), 3u);
}

// A writer discarded unfinished is named on standard error once anything was
// added to it (a run info, a read, a signal row), with when it was
// discarded; one given nothing is discarded in silence. Every destination
// stays as it was.
TEST(FileWriter, DiscardUnfinishedNamesTheWritersGivenSomething) {
  TempDir t;
  // The order matters: the first three writers are each given one kind of content below, and the
  // last is given none.
  const std::vector<std::string> names = {"run_info", "read", "signal_row", "nothing"};
  std::vector<std::unique_ptr<FileWriter>> writers;
  for (const auto& name : names) {
    std::ofstream(t.path() / name) << "old";
    writers.push_back(std::move(*FileWriter::open((t.path() / name).string(), test_options(true))));
  }
  ASSERT_TRUE(writers[0]->add_run_info(sample_run_info("acq")));
  ASSERT_TRUE(writers[1]->add_read(ReadData{}, random_walk(10, 1)));
  ASSERT_TRUE(writers[2]->queue_signal_row({ReadId{}, chunk_bytes(random_walk(10, 2), true), 10}));
  // Only the second writer is discarded as collected, so both wordings of the message are
  // exercised.
  const DiscardedWhen when[] = {DiscardedWhen::AtExit, DiscardedWhen::WhenCollected, DiscardedWhen::AtExit,
                                DiscardedWhen::AtExit};
  ::testing::internal::CaptureStderr();
  // Discarding reports success for the silent writer too; only the message depends on whether
  // anything was added.
  for (size_t i = 0; i < writers.size(); ++i) EXPECT_TRUE(writers[i]->discard_unfinished(when[i]));
  const std::string said = ::testing::internal::GetCapturedStderr();
  std::string expected;
  for (size_t i = 0; i < 3; ++i)
    expected += "marrowfin: discarded the unfinished write of \"" + (t.path() / names[i]).string() + "\" " +
                (when[i] == DiscardedWhen::AtExit ? "at exit" : "when it was collected") +
                ": its Writer was never closed, so the destination is left as it was; close each Writer, or use "
                "it in a `with` block, to have its file written\n";
  // Comparing the full text also proves the fourth writer silent, as any extra line would break
  // equality.
  EXPECT_EQ(said, expected);
  EXPECT_EQ(writers[0]->discard_unfinished(DiscardedWhen::AtExit).error().message(),
            "Writer has already been finalized");
  // Four entries for four destinations: no working files remain from the discarded writers.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 4);
  for (const auto& name : names) EXPECT_EQ(file_bytes(t.path() / name).size(), 3u);
}

TEST(FileWriter, CommitFailureLeavesTheDirectoryDestination) {
  TempDir t;
  fs::path dest = t.path() / "dir";
  auto w = std::move(*FileWriter::open(dest.string(), test_options(true)));
  // The directory is created after open has succeeded, so it is close that meets the obstacle.
  fs::create_directory(dest);
  auto closed = w->close();
  ASSERT_FALSE(closed);
  ASSERT_TRUE(closed.error().is<err::Io>());
  EXPECT_EQ(closed.error().as<err::Io>()->error.os_code, EISDIR);
  EXPECT_EQ(closed.error().as<err::Io>()->error.path, dest.string());
  // The one entry is the directory itself, so the failed close has cleaned up its own output.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 1);
  EXPECT_TRUE(fs::is_directory(dest));
}

// Sets a file-size limit (with SIGXFSZ ignored, so the write fails with
// EFBIG instead of killing the process) for the length of a scope.
struct FileSizeLimit {
  rlimit saved;
  void (*saved_handler)(int);
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // The signal disposition and the limit both apply to the whole process, so they also affect
    // the writer's output thread and any other file written in this scope.
    saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Starting from the saved values leaves the hard limit alone. Only the soft limit drops, so
    // the destructor can raise it again without privileges.
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // The limit is restored before the handler, so SIGXFSZ is still ignored for as long as the small
  // limit is in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);
  }
};

TEST(FileWriter, AFailedWritePoisonsTheWriter) {
  TempDir t;
  fs::path dest = t.path() / "big.pod5";
  auto chunk = chunk_bytes(random_walk(102400, 3), false);  // 200 KiB each
  auto options = test_options(false);
  // Each row fills a batch by itself, so data goes out row by row. At 204,800 bytes a row, five
  // rows fit under the 1,048,576-byte limit and the sixth crosses it.
  options.signal_batch_size = 1;
  {
    FileSizeLimit limit(1 << 20);
    // Runs the same failure twice, ending once with close and once with abort. Each pass must
    // leave the directory empty.
    for (bool abort_it : {false, true}) {
      auto w = std::move(*FileWriter::open(dest.string(), options));
      // Holds success until an add is refused. A Status tests true when there is no error, so the
      // loop runs while it is true and the ASSERT_FALSE after it requires that an error arrived.
      Status failed = ok();
      // The output thread reports the failed write to a later add, once
      // enough rows have passed to cross the limit.
      for (int i = 0; i < 2000 && failed; ++i) {
        auto row = w->queue_signal_row({ReadId{}, chunk, 102400});
        if (!row) failed = std::unexpected(row.error());
      }
      ASSERT_FALSE(failed);
      EXPECT_NE(failed.error().message().find("File too large"), std::string::npos) << failed.error().message();
      ASSERT_TRUE(w->failure());
      // The first error sticks: later adds, and close, return the same message.
      auto again = w->queue_signal_row({ReadId{}, chunk, 102400});
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), failed.error().message());
      if (abort_it) {
        // Abort succeeds on a failed writer, because it has only to drop the output; close cannot
        // deliver the file and returns the original error.
        EXPECT_TRUE(w->abort());
      } else {
        auto closed = w->close();
        ASSERT_FALSE(closed);
        EXPECT_EQ(closed.error().message(), failed.error().message());
      }
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), {}), 0);
    }
  }
}

TEST(FileWriter, DictionaryLimitsAreCheckedWhenAReadOrRunInfoIsAdded) {
  TempDir t;
  fs::path dest = t.path() / "limits.pod5";
  auto w = std::move(*FileWriter::open(dest.string(), test_options(true)));
  ReadData r;
  r.run_info_index = 40000;  // never added: such reads take the empty run_info text
  // Fills the pore_type dictionary with distinct texts up to its limit. The id byte wraps after
  // 256 reads, so read ids repeat here and are still accepted.
  for (size_t i = 0; i < kMaxDictionaryValues; ++i) {
    r.pore_type = std::make_shared<const std::string>("pore " + std::to_string(i));
    r.read_id.bytes[0] = static_cast<uint8_t>(i);
    ASSERT_TRUE(w->add_read(r, {}));
  }
  r.pore_type = std::make_shared<const std::string>("one too many");
  // The refusal comes from the add itself, not from close, and the writer stays usable: later adds
  // and the close succeed.
  auto refused = w->add_read(r, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Arrow error: Dictionary key bigger than the key type");
  r.pore_type = std::make_shared<const std::string>("pore 7");
  EXPECT_TRUE(w->add_read(r, {}));  // a known value still fits

  // The run_info dictionary holds the empty text too, so 32,766 run infos
  // fill it...
  for (size_t i = 0; i + 1 < kMaxDictionaryValues; ++i) ASSERT_TRUE(w->add_run_info(sample_run_info("a")));
  // ...until one with an empty acquisition id takes the empty text's place.
  RunInfo empty_id = sample_run_info("");
  // Refused because 32,766 run infos plus the reserved empty text already make 32,767 entries.
  EXPECT_FALSE(w->add_run_info(sample_run_info("b")));
  EXPECT_TRUE(w->add_run_info(empty_id));
  // The empty id used the reserved entry, so now not even an empty slot is left.
  EXPECT_FALSE(w->add_run_info(sample_run_info("c")));
  ASSERT_TRUE(w->close());
  auto file = FileReader::open(dest.string());
  ASSERT_TRUE(file) << file.error().message();
  // 32,766 plus the one with the empty id; the two refused run infos left no trace.
  EXPECT_EQ((*file)->run_infos().size(), kMaxDictionaryValues);
}

TEST(FileWriter, ReadsNamingNoRunInfoShareTheEmptyTextInEveryBatch) {
  TempDir t;
  fs::path dest = t.path() / "norun.pod5";
  auto options = test_options(true);
  // Five reads at two per batch make batches of 2, 2 and 1, the three expected below.
  options.read_batch_size = 2;
  auto w = std::move(*FileWriter::open(dest.string(), options));
  // Sized up front because adds stores pointers to its elements; growing the vector afterwards
  // would leave them dangling.
  std::vector<ReadData> reads(5);
  std::vector<ReadToAdd> adds;
  for (size_t i = 0; i < reads.size(); ++i) {
    reads[i].read_id.bytes[0] = static_cast<uint8_t>(i);
    // Read 3 names a different unknown index, so the second batch mixes 0 and 7. Both must end up
    // under the same empty text.
    reads[i].run_info_index = i == 3 ? 7 : 0;
    adds.push_back({&reads[i], {}});
  }
  // The check callers make before an add names the first such read...
  auto refused = w->require_known_run_infos(adds);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<err::InvalidArgument>());
  EXPECT_EQ(refused.error().message(), "run_info_index 0 names no run info: 0 added so far");
  // ...while the writer itself takes such reads under the empty run_info text.
  ASSERT_TRUE(w->add_reads(adds));
  ASSERT_TRUE(w->close());

  auto file = std::move(*FileReader::open(dest.string()));
  auto table = std::move(*file->open_embedded_table(*file->footer().find(ContentType::ReadsTable)));
  ASSERT_EQ(table->num_record_batches(), 3);
  for (int b = 0; b < table->num_record_batches(); ++b) {
    auto column = std::static_pointer_cast<arrow::DictionaryArray>((*table->ReadRecordBatch(b))->GetColumnByName("run_info"));
    auto values = std::static_pointer_cast<arrow::StringArray>(column->dictionary());
    // One value per batch shows that different unknown indices do not each add an entry, and that
    // later batches do not append another empty text.
    ASSERT_EQ(values->length(), 1) << b;
    EXPECT_EQ(values->GetView(0), "") << b;
    for (int64_t r = 0; r < column->length(); ++r) EXPECT_EQ(column->GetValueIndex(r), 0);
  }
}
