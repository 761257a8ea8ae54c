// The sidecar writer: metadata texts, the round trip through the full load,
// and the guard against a sidecar another process wrote meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "core/pod5/sidecar/design_text.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/sidecar/full_load.hpp"
#include "core/pod5/sidecar/rebuild.hpp"
#include "core/pod5/sidecar/writer.hpp"
#include "core/version.hpp"
#include "temp_dir.hpp"
#include "writer_support.hpp"

using namespace marrowfin;
using namespace marrowfin_test;
namespace fs = std::filesystem;

namespace {

// The bytes in between stay zero, so a different first byte is enough to make a distinct id.
ReadId id_of(uint8_t first, uint8_t last = 0) {
  ReadId id{};
  id.bytes[0] = first;
  id.bytes[15] = last;
  return id;
}

// The id is given in upper case on purpose: the metadata test expects it back in lower case. The
// size, 4096, returns there as the POD5 size text.
Pod5Identity identity() {
  return Pod5Identity{*ReadId::from_text("0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9"), 4096};
}

// Three reads (one id twice), a label column with an entry for a read the
// index lacks, a score column, a design and batch rows.
Sidecar sample_model() {
  Sidecar s({{id_of(3), 1, 0}, {id_of(1), 0, 0}, {id_of(2), 0, 1}, {id_of(2), 1, 1}});
  // The number beside each id is an index into the label list: read 1 has bc02, read 2 has bc01,
  // and read 9, which the index lacks, has gone.
  s.put_annotation({"barcode", {"bc01", "bc02", "gone"}, {{id_of(1), 1}, {id_of(2), 0}, {id_of(9), 2}}});
  // Read 0 is not in the index either, so only the 7.5 of read 3 survives a round trip.
  s.put_score({"q", {{id_of(0), 1.0f}, {id_of(3), 7.5f}}});
  s.design = Design{{"barcode"}, {"condition"}, {{"bc01", "treated"}}};
  s.set_signal_batch_rows({100, 100, 100, 37});
  return s;
}

// Finds leftovers by name prefix. The tests use it to show that a write cleans up after itself,
// whether it succeeded or was refused.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".marfin-tmp-")) out.push_back(e.path().string());
  return out;
}

// The stream is a temporary object, so the text is flushed and the file closed before this
// returns. Hooks rely on that when they change a file in the middle of a write.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_text(const fs::path& p) {
  auto bytes = file_bytes(p);
  return std::string(bytes.begin(), bytes.end());
}

// Only the middle of the refusal message. The guard test puts the path before it and the rest
// after it; other tests just search for it.
const char kChanged[] = " changed while it was being updated \u2014 another process";

// Keeps the path next to the reader because rebuild_sidecar takes both, and a test can make the
// path name a different file than the one the reader opened.
struct OpenCopy {
  std::string pod5;
  std::shared_ptr<FileReader> file;
};

// A generated fixture file copied to x.pod5 in `dir` and opened; nothing
// when the fixtures were not generated.
std::optional<OpenCopy> open_fixture_copy(const fs::path& dir) {
  fs::path source = fs::path(MARROWFIN_GENERATED_DIR) / "zstd_u32.pod5";
  if (!fs::exists(source)) return std::nullopt;
  std::string pod5 = (dir / "x.pod5").string();
  fs::copy_file(source, pod5);
  auto file = FileReader::open(pod5);
  // A fixture that exists but fails to open is recorded as a test failure here, before the empty
  // result makes the caller skip. A missing fixture only skips.
  EXPECT_TRUE(file) << file.error().message();
  if (!file) return std::nullopt;
  return OpenCopy{pod5, *file};
}

const char kNoFixtures[] = "run tests/cpp/gen_fixtures.py first (make test-cpp does)";

}  // namespace

TEST(SidecarWriterText, BatchRowRunsAndTheLengthLimit) {
  // Each run is written as count, x, rows: three batches of 100 rows and one of 37 become
  // 3x100,1x37.
  EXPECT_EQ(batch_rows_text(batch_row_runs({100, 100, 100, 37})), "3x100,1x37");
  EXPECT_EQ(batch_rows_text({{2, 5}, {1, 5}, {1, 7}}), "3x5,1x7");  // neighbouring equal runs merge
  EXPECT_EQ(batch_rows_text(batch_row_runs({0})), "1x0");
  // No runs give no text at all, while a single batch of zero rows above still gives one.
  EXPECT_FALSE(batch_rows_text({}));
  // Alternating 0/1 runs give 4k - 1 bytes; a last run "1x" + V adds 3 + digits.
  for (auto [last, length] : {std::pair{uint64_t{10}, size_t{1'048'576}}, std::pair{uint64_t{100}, size_t{1'048'577}}}) {
    BatchRowRuns runs;
    // The values alternate so that neighbouring runs cannot merge. 262143 runs of three characters
    // with 262142 commas make 1048571 bytes; the last run then adds ",1x10" (5 bytes) or ",1x100"
    // (6 bytes), giving the two lengths one byte apart.
    for (int i = 0; i < 262143; ++i) runs.push_back({1, static_cast<uint64_t>(i % 2)});
    runs.push_back({1, last});
    auto text = batch_rows_text(runs);
    if (length <= kMaxBatchRowsText) {
      ASSERT_TRUE(text);
      EXPECT_EQ(text->size(), length);
    } else {
      EXPECT_FALSE(text);
    }
  }
}

TEST(SidecarWriterText, SourceName) {
  EXPECT_EQ(sidecar_source_name("/data/run1.pod5.p5s"), "run1.pod5");
  EXPECT_EQ(sidecar_source_name("x.p5s"), "x");
  // A file named just .p5s yields an empty name, which is still a value, unlike the paths below
  // that yield none.
  EXPECT_EQ(sidecar_source_name("d/.p5s"), "");
  EXPECT_EQ(sidecar_source_name("d/x.p5s/"), "x");
  // None of these yields a name: the suffix is absent, is the whole name without its dot, or is in
  // upper case, or the name holds a byte that is not valid UTF-8.
  for (const char* none : {"/data/run1.pod5", "d/..", "/", ".", "p5s", "d/\xff.p5s", "x.P5S"})
    EXPECT_FALSE(sidecar_source_name(none)) << none;
}

TEST(SidecarWriterText, DesignJsonIsCompactWithTheFormatsEscapes) {
  Design d{{"k\"\\"}, {"v/\x7f"}, {{std::string("a\b\t\n\f\r\x01\x1f"), "\xc3\xa9\xe2\x9c\x93"}}};
  EXPECT_EQ(*design_json(d),
            "{\"key_columns\":[\"k\\\"\\\\\"],\"value_columns\":[\"v/\x7f\"],"
            "\"rows\":[[\"a\\b\\t\\n\\f\\r\\u0001\\u001f\",\"\xc3\xa9\xe2\x9c\x93\"]]}");
  // A lone 0xff byte is not valid UTF-8, so serialization must come back as an error result
  // instead of text.
  d.rows[0][1] = "bad \xff";
  auto failed = design_json(d);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Parse error: design serialization failed: ["))
      << failed.error().message();
}

TEST(SidecarWriterText, MetadataKeysVersionsAndValues) {
  Sidecar s = sample_model();
  auto m = *sidecar_metadata("dir/run.pod5.p5s", identity(), s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"marrowfin:design", "marrowfin:file_identifier", "marrowfin:p5s_version",
                                            "marrowfin:pod5_size", "marrowfin:read_count",
                                            "marrowfin:signal_batch_rows", "marrowfin:source_name",
                                            "marrowfin:writer"}));
  EXPECT_EQ(m["marrowfin:file_identifier"], "0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9");
  EXPECT_EQ(m["marrowfin:p5s_version"], "2");
  EXPECT_EQ(m["marrowfin:pod5_size"], "4096");
  // Counts index rows, not distinct ids: read 2 is there twice, so three ids make 4.
  EXPECT_EQ(m["marrowfin:read_count"], "4");
  EXPECT_EQ(m["marrowfin:signal_batch_rows"], "3x100,1x37");
  EXPECT_EQ(m["marrowfin:source_name"], "run.pod5");
  EXPECT_EQ(m["marrowfin:writer"], "marrowfin-pod5 " MARROWFIN_VERSION);
  s.scores.clear();
  s.design.reset();
  s.signal_batch_rows.reset();
  // Two of the eight keys go with the cleared design and batch rows. A third, the source name,
  // goes because this path lacks the .p5s suffix, which leaves five. With scores, design and batch
  // rows all cleared, the version falls back to 1.
  m = *sidecar_metadata("dir/run.pod5", identity(), s);
  EXPECT_EQ(m["marrowfin:p5s_version"], "1");
  EXPECT_EQ(m.size(), 5u);
}

namespace {

// The sidecar at `path` loaded as a rebuild loads it. No POD5 file lies
// behind the test identity: the index of the sample model it was written
// from stands in for the file's scanned reads, whose cells it keeps.
Result<std::optional<Sidecar>> load_alone(const std::string& path) {
  // Has three outcomes: an error if loading fails, an empty optional if the loader returns
  // something other than a sidecar, and the sidecar itself otherwise. Callers must therefore check
  // both the result and the optional inside it.
  const Sidecar model = sample_model();
  MF_TRY_ASSIGN(PerFileLoad loaded, load_per_file_sidecar_or_stale(path, identity(), model.index_entries));
  if (auto* sidecar = std::get_if<Sidecar>(&loaded)) return std::optional<Sidecar>(std::move(*sidecar));
  return std::optional<Sidecar>();
}

}  // namespace

// Each test gets its own directory with no sidecar in it yet. The path is built from the
// directory, so dir has to stay declared first.
class SidecarWrite : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = (dir.path() / "run.pod5.p5s").string();
};

TEST_F(SidecarWrite, RoundTripThroughTheFullLoad) {
  Sidecar s = sample_model();
  ASSERT_TRUE(write_sidecar(path, identity(), s, std::nullopt));
  auto loaded = load_alone(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  const Sidecar& back = **loaded;
  ASSERT_EQ(back.index_entries.size(), 4u);
  // Compared position by position, so the order of the index rows must survive as well as their
  // contents.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(back.index_entries[i].read_id, s.index_entries[i].read_id);
    EXPECT_EQ(back.index_entries[i].batch, s.index_entries[i].batch);
    EXPECT_EQ(back.index_entries[i].row, s.index_entries[i].row);
  }
  // The label only an absent read carried is no longer carried by any row.
  ASSERT_EQ(back.annotations.size(), 1u);
  EXPECT_EQ(back.annotations[0].labels, (std::vector<std::string>{"bc01", "bc02"}));
  // Read 2's id lies at two places: each of its rows keeps its own cell.
  ASSERT_EQ(back.annotations[0].entries.size(), 3u);
  EXPECT_EQ(back.annotations[0].entries[0].read_id, id_of(1));
  EXPECT_EQ(back.annotations[0].entries[0].label, 1);
  for (size_t k : {1, 2}) {
    EXPECT_EQ(back.annotations[0].entries[k].read_id, id_of(2));
    EXPECT_EQ(back.annotations[0].entries[k].label, 0);
  }
  ASSERT_EQ(back.scores.size(), 1u);
  // The score of read 0 is gone, as no index row could carry it.
  ASSERT_EQ(back.scores[0].entries.size(), 1u);
  EXPECT_EQ(back.scores[0].entries[0].score, 7.5f);
  ASSERT_TRUE(back.design);
  EXPECT_EQ(back.design->rows, s.design->rows);
  // The four batch sizes given to the model come back as runs, not as a list of single batches.
  EXPECT_EQ(back.signal_batch_rows, (BatchRowRuns{{3, 100}, {1, 37}}));
  EXPECT_EQ(back.origin.source_name, "run.pod5");
  EXPECT_EQ(back.origin.read_count, 4u);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(SidecarWrite, ANameThatIsLabelAndScoreIsRefusedBeforeAnythingIsWritten) {
  write_text(path, "old");
  Sidecar s = sample_model();
  // Gives the score column the name of the existing label column; even without entries it clashes.
  s.scores.push_back({"barcode", {}});
  // The first hook would run as soon as a temporary file is created, so its failure shows that the
  // name check comes before any file work.
  auto hooks = SidecarWriteHooks{[&](const std::string&) { ADD_FAILURE() << "a temporary file was created"; }, {}};
  auto written = write_sidecar(path, identity(), s, std::nullopt, &hooks);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Parse error: 'barcode' is both a label and a score column; a name is one column");
  EXPECT_EQ(read_text(path), "old");
}

TEST_F(SidecarWrite, AKeyOutsideTheLabelsIsAnArrowError) {
  Sidecar s = sample_model();
  // The column has three labels, so the valid keys are 0 to 2 and 3 is the first one outside.
  s.annotations[0].entries[0].label = 3;
  auto written = write_sidecar(path, identity(), s, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().as<err::Arrow>()) << written.error().message();
  EXPECT_FALSE(fs::exists(path));
}

// The other process's moves, played between the written content and the check.
enum class Meanwhile { Nothing, Touch, Delete, Replace };

// Combines the temporary directory of SidecarWrite with one move per test run.
class SidecarGuard : public SidecarWrite, public ::testing::WithParamInterface<Meanwhile> {};

TEST_P(SidecarGuard, OnlyAnUntouchedSidecarIsReplaced) {
  write_text(path, "theirs");
  ::chmod(path.c_str(), 0600);
  // The stamp records the sidecar as it was before the write; the move in the hook happens after
  // it, so the write has something to compare against.
  auto stamp = take_sidecar_stamp(path);
  ASSERT_TRUE(stamp && stamp->exists);
  SidecarWriteHooks hooks;
  hooks.before_check = [&] {
    // One temporary file must already exist here, which places the hook after the new content was
    // begun and before the sidecar is replaced. A failing ASSERT leaves only this lambda, not the
    // whole test.
    ASSERT_EQ(temporaries(dir.path()).size(), 1u);
    switch (GetParam()) {
      case Meanwhile::Nothing: break;
      case Meanwhile::Touch: {
        // The access time is left alone and only the modification time is moved. Text, size and
        // inode stay the same, so the times alone must give the change away.
        struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        break;
      }
      case Meanwhile::Delete: fs::remove(path); break;
      case Meanwhile::Replace: {
        // Same size, and the old modification time put back: only the inode tells.
        struct stat st;
        // The old times have to be read before the rename, because afterwards the path leads to
        // the new file.
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        std::string other = path + ".new";
        // Six bytes like the original, but in upper case, so the final check can tell whose text
        // was kept.
        write_text(other, "THEIRS");
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
        fs::rename(other, path);
        break;
      }
    }
  };
  auto written = write_sidecar(path, identity(), sample_model(), *stamp, &hooks);
  // Holds for the accepted write and for each refused one.
  EXPECT_TRUE(temporaries(dir.path()).empty());
  if (GetParam() == Meanwhile::Nothing) {
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(load_alone(path).value());
    // The new file must take over the mode 0600 set on the old one, or replacing a private sidecar
    // would change who can read it.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms(0600));
    return;
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "Parse error: " + path + kChanged +
                " (a demultiplexing run finishing, or a concurrent `build_index`) wrote it in the meantime. "
                "Refusing to overwrite, because that write may hold annotations or scores that exist nowhere "
                "else. Run `build_index` again.");
  // A deletion counts as a change too: the write is refused and must not bring the file back.
  if (GetParam() == Meanwhile::Delete) {
    EXPECT_FALSE(fs::exists(path));
  } else {
    // After a touch the original text is still there; after a replacement it is the other
    // process's text.
    EXPECT_EQ(read_text(path), GetParam() == Meanwhile::Replace ? "THEIRS" : "theirs");
  }
}

INSTANTIATE_TEST_SUITE_P(Moves, SidecarGuard,
                         ::testing::Values(Meanwhile::Nothing, Meanwhile::Touch, Meanwhile::Delete,
                                           Meanwhile::Replace));

TEST_F(SidecarWrite, ASidecarCreatedMeanwhileIsNotReplaced) {
  // A missing file is a valid state to stamp, not an error, so a write can later insist that the
  // path is still empty.
  auto stamp = take_sidecar_stamp(path);
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(stamp->exists);
  SidecarWriteHooks hooks;
  hooks.before_check = [&] { write_text(path, "labels of a demux run"); };
  auto written = write_sidecar(path, identity(), sample_model(), *stamp, &hooks);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find(kChanged), std::string::npos);
  EXPECT_EQ(read_text(path), "labels of a demux run");
  EXPECT_TRUE(temporaries(dir.path()).empty());

  // Still absent: written.
  fs::remove(path);
  // The same stamp is used again: with the file removed, the path matches the recorded absence and
  // the write goes through.
  ASSERT_TRUE(write_sidecar(path, identity(), sample_model(), *stamp));
}

TEST_F(SidecarWrite, AStampOfAnUnreadableStatusIsAnError) {
  // A link that points to itself makes the status call fail with ELOOP, number 40 on Linux. Unlike
  // a missing file, this says nothing about whether a sidecar exists, so it must be reported along
  // with its path.
  fs::create_symlink("loop", dir.path() / "loop");
  auto stamp = take_sidecar_stamp((dir.path() / "loop").string());
  ASSERT_FALSE(stamp);
  EXPECT_TRUE(stamp.error().as<err::Io>());
  EXPECT_EQ(stamp.error().message(), "I/O error: [Errno 40] Too many levels of symbolic links");
  EXPECT_EQ(stamp.error().as<err::Io>()->error.path, (dir.path() / "loop").string());
}

TEST_F(SidecarWrite, ALinkSwappedInForTheTemporaryFileIsNotFollowed) {
  fs::path victim = dir.path() / "victim";
  write_text(victim, "precious");
  SidecarWriteHooks hooks;
  // Puts a link to the victim under the temporary file's name right after creation. Reopening that
  // name without a check would write the sidecar into the victim.
  hooks.after_create = [&](const std::string& temporary) {
    fs::remove(temporary);
    fs::create_symlink(victim, temporary);
  };
  auto written = write_sidecar(path, identity(), sample_model(), std::nullopt, &hooks);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().as<err::Io>());
  EXPECT_NE(written.error().message().find("original tempfile has been replaced"), std::string::npos)
      << written.error().message();
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_FALSE(fs::exists(path));
  // The link left under the temporary name has to be removed as well, while its target stays.
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(SidecarWrite, RebuildRefusesASidecarWrittenDuringTheCall) {
  auto opened = open_fixture_copy(dir.path());
  if (!opened) GTEST_SKIP() << kNoFixtures;
  const auto& [pod5, file] = *opened;
  const std::string sidecar = pod5 + ".p5s";

  // No sidecar at the start, one created meanwhile: kept.
  SidecarWriteHooks create{{}, [&] { write_text(sidecar, "created meanwhile"); }};
  auto refused = rebuild_sidecar(*file, pod5, &create);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(kChanged), std::string::npos);
  EXPECT_EQ(read_text(sidecar), "created meanwhile");
  // The next rebuild has to start from an absent sidecar again.
  fs::remove(sidecar);

  auto written = rebuild_sidecar(*file, pod5);
  ASSERT_TRUE(written) << written.error().message();
  // The expected count comes from a separate scan of the POD5 file, not from the sidecar just
  // written.
  EXPECT_EQ(written->entries, ReadIndex::scan(*file)->size());
  EXPECT_FALSE(written->discarded);
  EXPECT_FALSE(resident_read_index(*file));  // the next lookup loads the new sidecar

  // An existing sidecar rewritten meanwhile (a labelling run): kept.
  const std::string ours = read_text(sidecar);
  // Appends to the valid sidecar just built, so this time an existing file changes during the
  // call, not an absent one.
  SidecarWriteHooks rewrite{{}, [&] { write_text(sidecar, ours + "their labels"); }};
  refused = rebuild_sidecar(*file, pod5, &rewrite);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_text(sidecar), ours + "their labels");
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

TEST_F(SidecarWrite, RebuildRefusesAPod5FileReplacedDuringTheCall) {
  auto opened = open_fixture_copy(dir.path());
  if (!opened) GTEST_SKIP() << kNoFixtures;
  const auto& [pod5, file] = *opened;
  const std::string sidecar = pod5 + ".p5s";

  // Another file renamed over the POD5 path while the sidecar is written:
  // nothing is put beside it.
  const std::string other = (dir.path() / "other.pod5").string();
  // The copy has the same bytes but is a different file, so matching contents must not be enough.
  // The reader still holds the file it opened, while the path now names the other one.
  SidecarWriteHooks replace{{}, [&] {
                              fs::copy_file(pod5, other);
                              fs::rename(other, pod5);
                            }};
  auto refused = rebuild_sidecar(*file, pod5, &replace);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<err::InvalidState>()) << refused.error().describe();
  EXPECT_NE(refused.error().message().find(pod5 + " was replaced or changed since this reader opened it"),
            std::string::npos)
      << refused.error().message();
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_TRUE(temporaries(dir.path()).empty());

  // Found at the start: the new file's sidecar is neither read nor written.
  write_text(sidecar, "the new file's labels");
  // No hook is needed now: the reader is still the one opened before the swap, so the mismatch
  // already exists when the call begins.
  refused = rebuild_sidecar(*file, pod5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<err::InvalidState>());
  EXPECT_EQ(read_text(sidecar), "the new file's labels");
}
