/*
 * Checks the .p5s sidecars that lie beside a POD5 file, or beside a directory of them, from their
 * text fields up to whole files. The first tests cover the parsers and the in-memory model:
 * decimals, runs of batch rows, designs, and label and score columns. The SidecarFiles tests copy
 * a generated POD5 file into a directory of their own, write a sidecar next to it and watch what a
 * reader takes from it, how long it keeps it and what it does with damaged bytes. The last tests
 * cover the paths, members and views of a collection sidecar.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "alloc_probe.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/sidecar/batch_rows.hpp"
#include "core/pod5/sidecar/collection.hpp"
#include "core/pod5/sidecar/full_load.hpp"
#include "core/pod5/sidecar/gates.hpp"
#include "core/pod5/sidecar/index_load.hpp"
#include "core/pod5/sidecar/model.hpp"
#include "core/pod5/reader/sidecar_source.hpp"
#include "core/pod5/reader/signal_locator.hpp"
#include "core/pod5/sidecar/per_file_source.hpp"
#include "ipc_test_support.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

std::string message_of(const Pod5Error& e) { return e.message(); }

// One leading plus is allowed, while a minus is refused even before zero. 18446744073709551616 is
// one more than UINT64_MAX, so an overflow must fail and not wrap to 0.
TEST(SidecarDecimal, StrictUnsigned) {
  EXPECT_EQ(parse_decimal_u64("+1234"), 1234u);
  EXPECT_EQ(parse_decimal_u64("0"), 0u);
  EXPECT_EQ(parse_decimal_u64("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-", "-0", " 1", "1 ", "++1", "18446744073709551616", "1a", "0x10"})
    EXPECT_FALSE(parse_decimal_u64(bad)) << bad;
}

// "3x100,1x57" stands for three batches of 100 rows and one of 57, so it expands for 4 blocks and
// fails for 5.
TEST(SidecarBatchRows, RunsParsedAndExpandedOnlyToTheBlockCount) {
  auto runs = parse_signal_batch_rows("3x100,1x57");
  ASSERT_TRUE(runs);
  EXPECT_EQ(expand_batch_rows(*runs, 4), (std::vector<uint64_t>{100, 100, 100, 57}));
  EXPECT_FALSE(expand_batch_rows(*runs, 5));
  // The last text has two counts that each fit in 32 bits, but their sum is 4294967296, one above
  // the largest total accepted below. A count of zero is refused, as in "0x5", though zero rows in
  // "1x0" are allowed.
  for (const char* bad : {"3x100,", ",3x100", "3x100,,1x1", "0x5", "3x100x2", "4294967296x1", "", "x1", "3x",
                          "2147483648x1,2147483648x1"})
    EXPECT_FALSE(parse_signal_batch_rows(bad)) << bad;
  EXPECT_TRUE(parse_signal_batch_rows("4294967295x1"));
  EXPECT_EQ(*parse_signal_batch_rows("1x0"), (BatchRowRuns{{1, 0}}));
}

TEST(SidecarBatchRows, RunLengthBombAllocatesNothing) {
  // The probe is set up before the parsing so that it covers both calls. Expanded, the twelve
  // characters would need over 34 GB of 64-bit counts, so the total must be compared with the 5
  // blocks before memory is reserved.
  marrowfin_test::LargestAllocation probe;
  auto runs = parse_signal_batch_rows("4294967295x0");
  ASSERT_TRUE(runs);
  EXPECT_FALSE(expand_batch_rows(*runs, 5));
  EXPECT_LT(probe.bytes(), 1024u);
}

TEST(SidecarDesign, ObjectArrayAndUnknownMembers) {
  // Members may come in any order, and unknown ones are skipped with all they contain.
  auto d = Design::deserialize(
      " {\"rows\":[[\"bc01\",\"x\"]],\"extra\":{\"a\":[1,2,{\"b\":null}]},\"key_columns\":[\"barcode\"],"
      "\"value_columns\":[\"condition\"]}\n");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->key_columns, std::vector<std::string>{"barcode"});
  EXPECT_EQ(d->rows.at(0).at(1), "x");
  // The array form gives the same three parts by position: key columns, value columns, rows.
  auto a = Design::deserialize("[[\"k\"],[\"v\"],[]]");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->rows.empty());

  // The unknown member nests 200000 arrays, so a skipper that recursed once for each level could
  // exhaust the stack.
  std::string deep = "{\"key_columns\":[\"k\"],\"value_columns\":[\"v\"],\"rows\":[],\"deep\":";
  deep += std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(Design::deserialize(deep));
}

TEST(SidecarDesign, StrictReading) {
  // The first two texts are used again by index below for their messages, so they must keep their
  // places.
  const char* bad[] = {
      "{\"key_columns\":[\"k\"],\"key_columns\":[\"k\"],\"value_columns\":[\"v\"],\"rows\":[]}",
      "{\"key_columns\":[\"k\"],\"rows\":[]}",
      "{\"key_columns\":[\"k\"],\"value_columns\":[\"v\"],\"rows\":[]} x",
      "\xEF\xBB\xBF{\"key_columns\":[\"k\"],\"value_columns\":[\"v\"],\"rows\":[]}",
      "[[\"k\"],[\"v\"]]",
      "[[\"k\"],[\"v\"],[],[]]",
      "{\"key_columns\":[1],\"value_columns\":[\"v\"],\"rows\":[]}",
      "{\"key_columns\":\"k\",\"value_columns\":[\"v\"],\"rows\":[]}",
      "{\"key_columns\":[\"k\"],\"value_columns\":[\"v\"],\"rows\":[\"a\"]}",
      "\"design\"",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(Design::deserialize(text)) << text;
  auto repeated = Design::deserialize(bad[0]);
  EXPECT_NE(repeated.error().find("duplicate field `key_columns`"), std::string::npos) << repeated.error();
  EXPECT_NE(Design::deserialize(bad[1]).error().find("missing field `value_columns`"), std::string::npos);
}

TEST(SidecarDesign, ValidationOrderAndMessages) {
  // The braces in the cases fill key columns, value columns and rows, in that order.
  auto msg = [](Design d) {
    auto v = d.validate();
    return v ? std::string("ok") : message_of(v.error());
  };
  EXPECT_EQ(msg({{}, {}, {}}), "Parse error: design has no key columns");
  EXPECT_EQ(msg({{"k"}, {}, {}}), "Parse error: design has no value columns");
  EXPECT_EQ(msg({{"k"}, {"v"}, {}}), "ok");
  EXPECT_EQ(msg({{"read_id"}, {"v"}, {}}), "Parse error: 'read_id' is not a valid design column name");
  EXPECT_EQ(msg({{"k"}, {"k"}, {}}), "Parse error: duplicate design column 'k'");
  // Rows are numbered from 1 in the messages, and the expected width is the key columns plus the
  // value columns, here 1 + 1.
  EXPECT_EQ(msg({{"k"}, {"v"}, {{"a", "b"}, {"c"}}}), "Parse error: design row 2 has 1 cells, expected 2");
  EXPECT_EQ(msg({{"k"}, {"v"}, {{"", "b"}}}), "Parse error: design row 1 has an empty key cell");
  // The key cells alone make a duplicate: the next case has different values under one key and
  // fails too, while the one after shares just its first key cell and passes.
  EXPECT_EQ(msg({{"k", "l"}, {"v"}, {{"bc01", "lane1", "x"}, {"bc01", "lane1", "x"}}}),
            "Parse error: duplicate design key combination [\"bc01\", \"lane1\"]");
  // The key is quoted with escapes, so the quote, backslash, tab and the control byte 0x01 are all
  // visible in the message.
  EXPECT_EQ(msg({{"k"}, {"v"}, {{"a\"\\\t\x01", "x"}, {"a\"\\\t\x01", "y"}}}),
            "Parse error: duplicate design key combination [\"a\\\"\\\\\\t\\u{1}\"]");
  EXPECT_EQ(msg({{"k", "l"}, {"v"}, {{"a", "b", "x"}, {"a", "c", "x"}}}), "ok");
  // The first fault in column order wins.
  EXPECT_EQ(msg({{"b", "a", "b"}, {"a", ""}, {}}), "Parse error: duplicate design column 'b'");
  // The reserved name is the second key column and is met before the value column that repeats
  // "a".
  EXPECT_EQ(msg({{"a", "row_idx"}, {"a"}, {}}), "Parse error: 'row_idx' is not a valid design column name");
}

TEST(SidecarModel, LastPutWinsAndNamesSortByBytes) {
  Sidecar s;
  s.put_annotation({"q", {"a"}, {}});
  // Labels and scores share one set of names, so putting a score called "q" removes the annotation
  // "q", and putting the annotation again removes the score.
  s.put_score({"q", {}});
  EXPECT_TRUE(s.annotations.empty());
  EXPECT_EQ(s.score_names(), std::vector<std::string>{"q"});
  s.put_annotation({"q", {"b"}, {}});
  EXPECT_TRUE(s.scores.empty());
  for (const char* n : {"abc", "_", "a", "Z", "B", "ab"}) s.put_annotation({n, {}, {}});
  s.put_annotation({"ab", {"new"}, {}});
  // Byte order puts capitals before the underscore and the underscore before small letters. "ab"
  // appears once, as the second put replaced the first.
  EXPECT_EQ(s.annotation_names(), (std::vector<std::string>{"B", "Z", "_", "a", "ab", "abc", "q"}));
  EXPECT_EQ(s.annotation("ab")->labels, std::vector<std::string>{"new"});
  s.set_signal_batch_rows({100, 100, 37});
  // An empty list leaves the stored runs alone: the earlier 100, 100, 37 are still there, folded
  // into 2x100 and 1x37.
  s.set_signal_batch_rows({});
  EXPECT_EQ(*s.signal_batch_rows, (BatchRowRuns{{2, 100}, {1, 37}}));
}

// Putting many columns at once must end in the same state as putting the labels one by one and
// then the scores.
TEST(SidecarModel, PutColumnsLeavesWhatPutsInOrderWould) {
  // Both ways start from an equal sidecar built afresh, so neither sees the other's changes.
  auto start = [] {
    Sidecar s;
    for (const char* n : {"x", "keep", "y2"}) s.put_annotation({n, {"old"}, {}});
    for (const char* n : {"y", "z"}) s.put_score({n, {}});
    return s;
  };
  // Repeated names, both kinds of one name, names of existing columns of
  // either kind, in no order.
  const std::vector<AnnotationColumn> labels = {
      {"y", {"1"}, {}}, {"m", {"1"}, {}}, {"a", {"first"}, {}}, {"s", {"1"}, {}}, {"a", {"second"}, {}}};
  // Scores follow labels, so "s", given as both, ends as a score, and so do the old annotations
  // "x" and "y2"; the old score "y" has already become an annotation. Of the two "b" columns the
  // later one, with an entry, stays.
  const std::vector<ScoreColumn> scores = {{"s", {}}, {"x", {}}, {"b", {}}, {"b", {{ReadId{}, 2.0f}}}, {"y2", {}}};
  Sidecar one_by_one = start();
  for (const auto& c : labels) one_by_one.put_annotation(c);
  for (const auto& c : scores) one_by_one.put_score(c);
  Sidecar at_once = start();
  at_once.put_columns(labels, scores);
  EXPECT_EQ(at_once.annotation_names(), (std::vector<std::string>{"a", "keep", "m", "y"}));
  EXPECT_EQ(at_once.score_names(), (std::vector<std::string>{"b", "s", "x", "y2", "z"}));
  EXPECT_EQ(at_once.annotation_names(), one_by_one.annotation_names());
  EXPECT_EQ(at_once.score_names(), one_by_one.score_names());
  EXPECT_EQ(at_once.annotation("a")->labels, std::vector<std::string>{"second"});
  EXPECT_EQ(at_once.score("b")->entries.size(), 1u);
}

// Which label column a lookup reads, and why none can be read.
TEST(SidecarModel, ChooseAnnotation) {
  // With no name given, a lone label column is the default; none at all or several are errors that
  // say which.
  Sidecar none, one, two;
  one.put_annotation({"only", {"x"}, {}});
  two.put_annotation({"b", {}, {}});
  two.put_annotation({"a", {}, {}});
  two.put_score({"s", {}});
  auto chosen = [](const Sidecar& s, std::optional<std::string> name) -> std::string {
    auto column = s.choose_annotation(name, "x.pod5.p5s");
    return column ? "column " + (*column)->name : message_of(column.error());
  };
  EXPECT_EQ(chosen(one, std::nullopt), "column only");
  EXPECT_EQ(chosen(one, "only"), "column only");
  EXPECT_EQ(chosen(two, "b"), "column b");
  EXPECT_EQ(chosen(none, std::nullopt), "Parse error: x.pod5.p5s has no annotations (index only)");
  EXPECT_EQ(chosen(two, std::nullopt),
            "Parse error: x.pod5.p5s has multiple annotations (a, b); specify one by name");
  EXPECT_EQ(chosen(two, "A"), "Parse error: no annotation 'A' in x.pod5.p5s (available: a, b)");
  // A score's name gets the plain "no annotation" message here, and the score is left out of the
  // available names.
  EXPECT_EQ(chosen(two, "s"), "Parse error: no annotation 's' in x.pod5.p5s (available: a, b)");
  EXPECT_EQ(chosen(none, "a"), "Parse error: no annotation 'a' in x.pod5.p5s (available: none)");
  // Named, the only column is no default for another name.
  EXPECT_EQ(chosen(one, "other"), "Parse error: no annotation 'other' in x.pod5.p5s (available: only)");
}

// A score lookup is always by name; a label column of that name says so.
TEST(SidecarModel, ChooseScore) {
  Sidecar s;
  s.put_score({"q", {{ReadId{}, 0.5f}}});
  s.put_score({"p", {}});
  s.put_annotation({"a", {}, {}});
  auto chosen = [](const Sidecar& s, std::string_view name) -> std::string {
    auto column = s.choose_score(name, "run.p5s");
    return column ? "column " + (*column)->name : message_of(column.error());
  };
  EXPECT_EQ(chosen(s, "q"), "column q");
  // The chosen column is the stored one with its entries, not just a matching name.
  EXPECT_EQ(s.choose_score("q", "run.p5s").value()->entries.size(), 1u);
  EXPECT_EQ(chosen(s, "a"), "Parse error: 'a' in run.p5s is a label column, not a score column");
  EXPECT_EQ(chosen(s, "Q"), "Parse error: no score column 'Q' in run.p5s (available: p, q)");
  EXPECT_EQ(chosen(Sidecar{}, "q"), "Parse error: no score column 'q' in run.p5s (available: none)");
}

// A copy of a generated POD5 file in a fresh directory, with helpers to put
// a sidecar beside it.
class SidecarFiles : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("mf_sidecar_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::path source = fs::path(MARROWFIN_GENERATED_DIR) / "zstd_u32.pod5";
    // Skipping in SetUp also keeps the test body from running, so the tests below can rely on
    // pod5_ naming a file.
    if (!fs::exists(source)) GTEST_SKIP() << "run tests/cpp/gen_fixtures.py first (make test-cpp does)";
    pod5_ = (dir_ / "x.pod5").string();
    fs::copy_file(source, pod5_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call makes a new reader, so a test that needs one reader to live through a change of
  // sidecar must hold on to the result.
  std::shared_ptr<FileReader> open() {
    auto r = open_pod5_with_sidecar(pod5_);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : nullptr;
  }

  // A sidecar of the file's scanned index (sorted), with extra metadata.
  ipc_test::Bytes sidecar_bytes(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    auto file = open();
    auto identity = pod5_identity(*file);
    auto scanned = ReadIndex::scan(*file);
    EXPECT_TRUE(identity && scanned);
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    arrow::UInt32Builder batches, rows;
    for (const auto& e : scanned->entries()) {
      EXPECT_TRUE(ids.Append(e.read_id.bytes.data()).ok());
      EXPECT_TRUE(batches.Append(e.batch).ok());
      EXPECT_TRUE(rows.Append(e.row).ok());
    }
    // The identifier and the size tie the sidecar to this POD5 file, so they are taken from the
    // file itself.
    auto meta = arrow::key_value_metadata(
        std::vector<std::string>{"marrowfin:p5s_version", "marrowfin:file_identifier", "marrowfin:pod5_size",
                                 "marrowfin:read_count"},
        std::vector<std::string>{"1", identity->file_identifier.to_string(), std::to_string(identity->size),
                                 std::to_string(scanned->size())});
    // Merge lets the later value win, so an extra pair can also replace one of the four above, as
    // the wrong pod5_size does below.
    for (const auto& [k, v] : extra) meta = meta->Merge(*arrow::key_value_metadata({k}, {v}));
    auto schema = arrow::schema({arrow::field("read_id", arrow::fixed_size_binary(16)),
                                 arrow::field("batch_idx", arrow::uint32()),
                                 arrow::field("row_idx", arrow::uint32())},
                                meta);
    auto batch = arrow::RecordBatch::Make(schema, static_cast<int64_t>(scanned->size()),
                                          {ids.Finish().ValueOrDie(), batches.Finish().ValueOrDie(),
                                           rows.Finish().ValueOrDie()});
    return ipc_test::write_ipc_file(schema, {batch});
  }

  void put_sidecar(const ipc_test::Bytes& bytes) {
    // An existing sidecar is overwritten in place, and the stream is closed on return, so the next
    // open sees all the bytes.
    std::ofstream out(pod5_ + ".p5s", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
  std::string pod5_;
};

TEST_F(SidecarFiles, HintsComeFromABoundSidecarOnly) {
  put_sidecar(sidecar_bytes({{"marrowfin:signal_batch_rows", "2x2,1x1"}}));
  auto file = open();
  const auto& hints = load_sidecar_batch_rows(*file);
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->read_count, 5u);
  EXPECT_EQ(*hints->signal_batch_rows, (BatchRowRuns{{2, 2}, {1, 1}}));
  EXPECT_EQ(*read_count(*file), 5u);

  // The size no longer matches the POD5 file, so the sidecar is not bound to it and its hints are
  // dropped.
  put_sidecar(sidecar_bytes({{"marrowfin:pod5_size", "7"}}));
  EXPECT_FALSE(load_sidecar_batch_rows(*open()));
}

TEST_F(SidecarFiles, SignalRowHintsAreUsedOnlyWhenTheyNameEveryBatch) {
  // No sidecar exists yet, so these are the file's own counts. At least three batches are needed
  // to have one between the first and the last.
  std::vector<uint64_t> rows = signal_batch_rows(*open());
  ASSERT_GE(rows.size(), 3u);
  // First and last agree with the file, the middle does not: a locator built
  // from the hints shows the hinted middle, one built without shows the truth.
  auto hinted_locator = [&](const std::string& text) {
    put_sidecar(sidecar_bytes({{"marrowfin:signal_batch_rows", text}}));
    auto file = open();
    const auto locator = build_signal_locator(*file);
    EXPECT_TRUE(locator);
    return locator ? locator->blocks[1].row_count : 0;
  };
  // With n batches the runs add up to 1 + (n - 2) + 1 = n, and each middle batch is claimed to
  // have one row more than rows[1].
  std::string text = fmt::format("1x{},{}x{},1x{}", rows.front(), rows.size() - 2, rows[1] + 1, rows.back());
  EXPECT_EQ(hinted_locator(text), rows[1] + 1);
  // One middle batch too many makes the total n + 1, so the hints are dropped and the file's own
  // count appears.
  std::string too_many =
      fmt::format("1x{},{}x{},1x{}", rows.front(), rows.size() - 1, rows[1] + 1, rows.back());
  EXPECT_EQ(hinted_locator(too_many), rows[1]);
  EXPECT_EQ(hinted_locator("4294967295x0"), rows[1]);
}

TEST_F(SidecarFiles, AReaderTakesHintsAfreshOnceTheSidecarChanges) {
  std::vector<uint64_t> rows = signal_batch_rows(*open());
  ASSERT_GE(rows.size(), 3u);
  put_sidecar(sidecar_bytes(
      {{"marrowfin:signal_batch_rows",
        fmt::format("1x{},{}x{},1x{}", rows.front(), rows.size() - 2, rows[1] + 1, rows.back())}}));
  // This one reader is used to the end of the test, so each later difference comes from the
  // sidecar on disk and not from opening the file again.
  auto file = open();
  auto hinted = build_signal_locator(*file);
  ASSERT_TRUE(hinted);
  EXPECT_EQ(hinted->blocks[1].row_count, rows[1] + 1);
  EXPECT_EQ(build_signal_locator(*file), hinted);  // kept while the sidecar stays
  auto index = ensure_read_index(*file);
  ASSERT_TRUE(index) << index.error().message();
  // The shared pointers are compared, so equality means the same index object and not merely equal
  // contents.
  EXPECT_EQ(*ensure_read_index(*file), *index);

  // Another sidecar at the path (no row hints): the same reader builds the
  // locator from the file and loads the index again; so it does once the
  // sidecar is gone.
  put_sidecar(sidecar_bytes());
  auto own = build_signal_locator(*file);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->blocks[1].row_count, rows[1]);
  auto reloaded = ensure_read_index(*file);
  ASSERT_TRUE(reloaded);
  // The new index has the same reads, but it must be another object, loaded from the sidecar now
  // at the path.
  EXPECT_NE(*reloaded, *index);
  EXPECT_EQ(build_signal_locator(*file), own);
  fs::remove(pod5_ + ".p5s");
  auto without = build_signal_locator(*file);
  ASSERT_TRUE(without);
  // Removing the sidecar also ends the life of a kept locator, even though the new one holds the
  // same counts.
  EXPECT_NE(without, own);
  EXPECT_EQ(without->blocks[1].row_count, rows[1]);
  // The index that came from the removed sidecar no longer counts as resident; the call below
  // makes one from the POD5 file, with no sidecar content.
  EXPECT_FALSE(resident_read_index(*file));
  auto scanned = ensure_read_index(*file);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE((*scanned)->sidecar().empty());
  EXPECT_EQ((*scanned)->size(), 5u);
}

TEST_F(SidecarFiles, TwoThreadsGetOneIndex) {
  put_sidecar(sidecar_bytes());
  auto file = open();
  // Each thread writes its own slot, and both are joined before the slots are read, so the array
  // needs no lock.
  std::shared_ptr<const ReadIndex> got[2];
  std::thread a([&] { got[0] = *ensure_read_index(*file); });
  std::thread b([&] { got[1] = *ensure_read_index(*file); });
  a.join();
  b.join();
  ASSERT_TRUE(got[0]);
  // Equal addresses show that both threads were given one shared index, whichever of them came
  // first.
  EXPECT_EQ(got[0].get(), got[1].get());
  EXPECT_EQ(got[0]->size(), 5u);
}

TEST_F(SidecarFiles, UnlinkedAfterOpenStillLoads) {
  put_sidecar(sidecar_bytes());
  auto file = open();
  auto identity = pod5_identity(*file);
  ASSERT_TRUE(identity);
  auto gated = open_per_file_sidecar(pod5_ + ".p5s", *identity);
  ASSERT_TRUE(gated && *gated);
  // Removing the file first matters: put_sidecar writes in place and would otherwise change the
  // very file that the reader holds open. An unlinked file stays readable through its open
  // descriptor.
  fs::remove(pod5_ + ".p5s");
  put_sidecar({'n', 'o', 't', ' ', 'i', 'p', 'c'});  // something else now lies at the path
  auto positions = index_column_positions(*(*gated)->open.reader->schema());
  ASSERT_TRUE(positions);
  // Reopening has to go by the file already held open, as the path now leads to seven bytes that
  // are no Arrow file.
  auto projected =
      reopen_projected((*gated)->open, {(*positions)[0], (*positions)[1], (*positions)[2]}, pod5_ + ".p5s");
  ASSERT_TRUE(projected) << projected.error().message();
  std::vector<ReadIndexEntry> entries;
  for (int i = 0; i < (*projected)->num_record_batches(); ++i) {
    auto batch = read_sidecar_batch(**projected, i);
    ASSERT_TRUE(batch);
    // The index columns are the sidecar's only ones, so their positions in the full schema also
    // fit the projected batches.
    ASSERT_TRUE(append_index_rows(**batch, *positions, entries, pod5_ + ".p5s"));
  }
  EXPECT_EQ(entries.size(), 5u);
}

TEST_F(SidecarFiles, TruncatedAndRandomSidecarsFailCleanly) {
  ipc_test::Bytes good = sidecar_bytes({{"marrowfin:signal_batch_rows", "2x2,1x1"}});
  // The fixed seed repeats the same damage on each run, so a failing round can be found again.
  std::mt19937 rng(11);
  // Sends one damaged sidecar through each way of loading. The results are not compared, since
  // some damage may still decode; what counts is that every call returns.
  auto attempt = [&](const ipc_test::Bytes& bytes) {
    put_sidecar(bytes);
    // The POD5 file itself is intact, so it must open whatever lies beside it; open records a
    // failure otherwise.
    auto file = open();
    (void)load_sidecar_batch_rows(*file);
    (void)read_count(*file);
    auto index = ensure_read_index(*file);
    if (index) {
      // An index that loads from damaged bytes must also stand up to use, so each of its entries
      // is looked up.
      for (const auto& e : (*index)->entries()) (void)(*index)->lookup(e.read_id);
    }
    (void)load_sidecar_design(*file, pod5_);
    if (auto identity = pod5_identity(*file)) (void)load_per_file_sidecar(pod5_ + ".p5s", *identity, *file);
    (void)load_collection_sidecar(pod5_ + ".p5s");
  };
  // Prefixes grow by 7 bytes from the empty file, which puts cuts in many places of the format
  // without trying every length.
  for (size_t n = 0; n < good.size(); n += 7) attempt(ipc_test::Bytes(good.begin(), good.begin() + n));
  for (int round = 0; round < 200; ++round) {
    ipc_test::Bytes bad = good;
    // Up to four bytes change in each round: a position may be drawn twice, or a byte may be given
    // the value it already had.
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    attempt(bad);
  }
  ipc_test::Bytes noise(good.size());
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  attempt(noise);
}

}  // namespace

namespace {

TEST(CollectionPaths, ParentAndSidecarPath) {
  auto collection_of = [](std::string_view pod5) -> std::string {
    auto parent = parent_directory(pod5);
    return parent ? collection_sidecar_path(*parent) : std::string("<none>");
  };
  std::string cwd = fs::current_path().string();
  std::string up = fs::canonical("..").string();
  EXPECT_EQ(collection_of("/data/run1/x.pod5"), "/data/run1.p5s");
  // Doubled slashes and "." parts vanish, so different spellings of one directory lead to the same
  // sidecar.
  EXPECT_EQ(collection_of("/data//run1/./x.pod5"), "/data/run1.p5s");
  EXPECT_EQ(collection_of("./x.pod5"), cwd + ".p5s");
  EXPECT_EQ(collection_of("x.pod5"), cwd + ".p5s");
  EXPECT_EQ(collection_of("/x.pod5"), "/.p5s");
  EXPECT_EQ(collection_of("../x.pod5"), up + ".p5s");
  // A ".." after a named part is kept as written: the parent is "a/..", and adding ".p5s" gives
  // three dots. A path that begins with ".." is resolved, as in the case above.
  EXPECT_EQ(collection_of("a/../x.pod5"), "a/...p5s");
  EXPECT_EQ(collection_of("/"), "<none>");
  EXPECT_EQ(collection_of(""), "<none>");
  EXPECT_EQ(collection_sidecar_path("a//b/"), "a/b.p5s");
  // Given a directory directly, a leading "./" stays, while one further in is removed.
  EXPECT_EQ(collection_sidecar_path("./a/./b"), "./a/b.p5s");
}

TEST(CollectionPaths, JoinNames) {
  EXPECT_EQ(join_names({}), "none");
  EXPECT_EQ(join_names({"a"}), "a");
  EXPECT_EQ(join_names({"a", "b", "c"}), "a, b, c");
}

TEST(CollectionModel, FirstMemberWinsAndStrayMembersDrop) {
  ReadId a, b;
  a.bytes[0] = 1;
  b.bytes[0] = 2;
  CollectionMember m0{"m0", a, 10, 0}, m1{"m1", b, 20, 0};
  // Read a is claimed by members 1 and 0, and the lower member wins although it is listed later.
  // Member 9 does not exist, so that row is dropped, which leaves a in member 0 and b in member 1.
  CollectionSidecar c({m0, m1, m0}, {{b, 1, 0, 0}, {a, 1, 0, 1}, {a, 0, 0, 2}, {b, 9, 0, 0}});
  ASSERT_EQ(c.index().size(), 2u);
  EXPECT_EQ(c.index()[0].member, 0u);
  c.put_annotation({"lab", {"x", "y"}, {{a, 0}, {b, 1}}});
  // A member is found by its file identifier and size together; the last check changes the size
  // alone, from 20 to 21, and finds nothing.
  auto first = c.member_view({a, 10});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index_entries.size(), 1u);
  EXPECT_EQ(first->annotation("lab")->labels, std::vector<std::string>{"x"});
  auto second = c.member_view({b, 20});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->annotation("lab")->labels, std::vector<std::string>{"y"});
  // A view carries just the labels its own reads use, so "y", number 1 in the collection, becomes
  // number 0 here.
  EXPECT_EQ(second->annotation("lab")->entries.at(0).label, 0);
  EXPECT_FALSE(c.member_view({b, 21}));
}

TEST(CollectionModel, MemberTable) {
  // Object and array members may be mixed in one table. The array form is name, file identifier,
  // size, reads, so the second member's size is 3.
  auto ok = parse_member_table(
      " [{\"name\":\"a\",\"file_id\":\"f\",\"size\":1,\"reads\":2,\"x\":[{}]},[\"b\",\"g\",3,4]] ");
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].size, 3u);
  // Numbers must be plain digits: -0 and 1e3 are refused although their values are whole and not
  // negative. The array form needs exactly four parts.
  for (const char* bad : {"[[\"b\",\"g\",3]]", "[[\"b\",\"g\",3,4,5]]",
                          "[{\"name\":\"a\",\"file_id\":\"f\",\"size\":1}]",
                          "[{\"name\":\"a\",\"name\":\"a\",\"file_id\":\"f\",\"size\":1,\"reads\":2}]",
                          "[[\"b\",\"g\",-0,4]]", "[[\"b\",\"g\",1e3,4]]", "{}", "[1]", "[] []"})
    EXPECT_FALSE(parse_member_table(bad)) << bad;
}

}  // namespace
