/*
 * Checks the batch lookup of wanted read ids across several open POD5 files against the slower
 * route that decodes whole records. The tests open files with one parallel call, pass the handles
 * and an id list to a second one, and read the result by file position. The id lists handed over
 * are sorted and free of duplicates, or empty. Other tests cover empty input, an unreadable path,
 * the index left behind on a file, and allocation size.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "core/pod5/reader/indexed_reads.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "alloc_probe.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

// Every POD5 file the tests can use: the sample files and the generated ones.
std::vector<std::string> pod5_files() {
  std::vector<std::string> out;
  for (const char* dir : {MARROWFIN_TESTDATA_DIR, MARROWFIN_GENERATED_DIR}) {
    // With the error code passed, a directory that cannot be opened gives an empty range instead
    // of an exception, so its files are simply absent and the callers' size assertions report it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".pod5") out.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting makes paths[0] the same file on every run over the
  // same directories.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ReadId> sorted_unique(std::vector<ReadId> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

// Every wanted read comes back with the rows and calibration that the
// record route decodes, whichever side of the lookup is walked.
TEST(IndexedReads, MatchTheRecordsOfEachFile) {
  auto paths = pod5_files();
  ASSERT_GE(paths.size(), 2u) << "run tests/cpp/gen_fixtures.py first (make test-cpp does)";
  auto files = open_pod5_files_parallel(paths, FileOpenOptions{});
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), paths.size());

  std::vector<ReadId> all;
  for (const auto& f : *files) {
    auto ids = read_ids(*f);
    ASSERT_TRUE(ids);
    all.insert(all.end(), ids->begin(), ids->end());
  }
  // An id meant to match no file, so the lookup also has to pass over a wanted id without a hit.
  ReadId stranger{};
  stranger.bytes.fill(0xEE);
  all.push_back(stranger);
  std::vector<ReadId> every = sorted_unique(all);
  std::vector<ReadId> few(every.begin(), every.begin() + std::min<size_t>(3, every.size()));
  few.push_back(stranger);
  // Needed for order and for duplicates: if the files held just two ids, the first three of
  // `every` would already include the stranger, and the append would repeat it.
  few = sorted_unique(few);

  for (const auto& wanted : {every, few}) {
    auto found = index_pod5_files_parallel(*files, wanted);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), files->size());
    for (size_t i = 0; i < files->size(); ++i) {
      std::unordered_set<ReadId> selection(wanted.begin(), wanted.end());
      auto records = get_reads_indexed(*(*files)[i], selection);
      ASSERT_TRUE(records);
      const auto& got = (*found)[i];
      // The loop below only shows that each returned read is among the records; a read the lookup
      // dropped would surface here, as a smaller count.
      ASSERT_EQ(got.size(), records->size()) << paths[i];
      // Same reads, batches ascending; compare as sets keyed by id.
      for (const IndexedRead& r : got) {
        auto it = std::find_if(records->begin(), records->end(), [&](const ReadData& d) { return d.read_id == r.read_id; });
        ASSERT_NE(it, records->end());
        EXPECT_EQ(r.signal_rows, it->signal_rows);
        EXPECT_EQ(r.calibration_offset, it->calibration_offset);
        EXPECT_EQ(r.calibration_scale, it->calibration_scale);
      }
    }
  }
  EXPECT_TRUE(resident_read_index(*(*files)[0]));
}

TEST(IndexedReads, EmptyListsGiveEmptyResults) {
  auto opened = open_pod5_files_parallel({}, FileOpenOptions{});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  auto indexed = index_pod5_files_parallel({}, {});
  ASSERT_TRUE(indexed);
  EXPECT_TRUE(indexed->empty());
}

TEST(IndexedReads, NoWantedIdStillMakesTheIndexResident) {
  auto paths = pod5_files();
  ASSERT_FALSE(paths.empty());
  auto files = open_pod5_files_parallel({paths[0]}, FileOpenOptions{});
  ASSERT_TRUE(files);
  auto found = index_pod5_files_parallel(*files, {});
  ASSERT_TRUE(found);
  EXPECT_TRUE((*found)[0].empty());
  EXPECT_TRUE(resident_read_index(*(*files)[0]));
}

TEST(IndexedReads, OneBadPathFailsTheCall) {
  auto paths = pod5_files();
  ASSERT_FALSE(paths.empty());
  fs::path bad = fs::temp_directory_path() / ("mf-not-pod5-" + std::to_string(::getpid()));
  std::ofstream(bad) << "this is not a POD5 file, but long enough to hold a signature";
  auto files = open_pod5_files_parallel({paths[0], bad.string()}, FileOpenOptions{});
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the file behind.
  fs::remove(bad);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().is<err::InvalidSignature>()) << files.error().message();
}

// A file that holds a few of very many wanted ids allocates by its hits and
// its own index, never by the size of the wanted set.
TEST(IndexedReads, AllocationsFollowTheHitsNotTheWantedSet) {
  auto paths = pod5_files();
  ASSERT_FALSE(paths.empty());
  auto files = open_pod5_files_parallel({paths[0]}, FileOpenOptions{});
  ASSERT_TRUE(files);
  auto ids = read_ids(*(*files)[0]);
  ASSERT_TRUE(ids);
  ASSERT_TRUE(ensure_read_index(*(*files)[0]));  // the index itself is not what is measured
  std::vector<ReadId> wanted(1'000'000);
  for (size_t i = 0; i < wanted.size(); ++i) {
    uint64_t v = i + 1;
    // The counter in the leading bytes keeps the million filler ids distinct, so sorted_unique
    // does not shrink the list.
    std::memcpy(wanted[i].bytes.data(), &v, sizeof v);
  }
  wanted.insert(wanted.end(), ids->begin(), ids->begin() + std::min<size_t>(10, ids->size()));
  wanted = sorted_unique(std::move(wanted));
  marrowfin_test::LargestAllocation probe;
  auto found = index_pod5_files_parallel(*files, wanted);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0].size(), std::min<size_t>(10, ids->size()));
  // The limit is a quarter of the wanted list's own bytes, so a single allocation holding a copy
  // of that list would exceed it fourfold.
  EXPECT_LT(probe.bytes(), wanted.size() * sizeof(ReadId) / 4);
}
