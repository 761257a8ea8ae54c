/*
 * Checks the steps from a list of inputs to an open dataset: ordering and collecting paths,
 * telling second names of one file apart from new files, mapping read ids to files, and sharing
 * open readers through a cache. The tests build small trees under a TempDir, with one-byte files
 * from touch() where names alone matter and copies of sample files where a reader has to open
 * them. The latter get their samples from real_files() and skip when there are too few. Collected
 * paths go through relative(), so the expectations depend neither on listing order nor on where
 * the tree lies.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/pod5/reader/dataset.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/pod5/settings.hpp"
#include "core/util/path_order.hpp"

#include "temp_dir.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

using marrowfin_test::TempDir;

// The parent directories come first because an ofstream does not create them, and its failure
// would pass unnoticed here. One byte is no POD5 file, so the result serves tests that look at
// names, not ones that open a reader.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// lexically_relative works on the path text and never looks at the disk, so a link inside a
// collected path shows up as it was collected instead of being resolved.
std::vector<std::string> relative(const std::vector<std::string>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(base).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> real_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error code, a directory that cannot be opened gives an empty range instead of an
  // exception, so the callers see an empty list and skip.
  for (const auto& e : fs::directory_iterator(MARROWFIN_TESTDATA_DIR, ec)) {
    if (e.path().extension() == ".pod5") out.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes sources[0] and sources[1] the same files on each
  // run over the same directory.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(PathOrder, ComparesComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // The first case shows why whole strings cannot be compared: '-' (0x2D) sorts before '/' (0x2F),
  // so plain text would put runs-b first, while by components "runs" is a prefix of "runs-b" and
  // comes before it.
  const Case cases[] = {
      {"runs/a.pod5", "runs-b/x.pod5", -1},
      {"runs//a.pod5", "runs/a.pod5", 0},
      {"runs/./a.pod5", "runs/a.pod5", 0},
      {"runs/", "runs", 0},
      {"./a", "a", -1},     // a leading "." counts, and sorts before a name
      {"/a", "./a", -1},    // root before "."
      {"./a", "../a", -1},  // "." before ".."
      {"../a", "a", -1},    // ".." before a name
      {"a", "a/b", -1},     // a prefix sorts first
      {"a\xff", "a~", 1},   // names compare as unsigned bytes
      {"", "", 0},
  };
  for (const Case& c : cases) {
    int got = compare_paths(c.a, c.b);
    // Just the sign of the result is compared: the expression turns a result of 7 into 1, -3 into
    // -1 and 0 into 0.
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must swap the sign, or a sort that uses this order would be
    // undefined.
    int back = compare_paths(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(CollectFiles, KeepsMatchingNamesAndDescendsWhenRecursive) {
  TempDir t;
  // The directory x.pod5 matches the suffix by name, yet must never be collected as a file itself,
  // only descended into when the call is recursive.
  for (const char* name :
       {"a.pod5", ".pod5", "a.POD5", "a.pod5.tmp", "x.pod5/b.pod5", "x.pod5/deep/c.pod5"}) {
    touch(t.path() / name);
  }
  std::vector<std::string> flat, deep, all;
  ASSERT_TRUE(collect_files(t.path(), false, ".pod5", flat));
  EXPECT_EQ(relative(flat, t.path()), (std::vector<std::string>{".pod5", "a.pod5"}));
  ASSERT_TRUE(collect_files(t.path(), true, ".pod5", deep));
  EXPECT_EQ(relative(deep, t.path()),
            (std::vector<std::string>{".pod5", "a.pod5", "x.pod5/b.pod5", "x.pod5/deep/c.pod5"}));
  // An empty suffix matches any name, so the four files at the top level are counted, a.POD5 and
  // a.pod5.tmp among them; the directory x.pod5 is not.
  ASSERT_TRUE(collect_files(t.path(), false, "", all));
  EXPECT_EQ(all.size(), 4u);
}

TEST(CollectFiles, NonDirectoriesAreKeptAsGiven) {
  // The entry already present shows that results are appended. The path that follows is neither
  // normalised nor held to the suffix, although it does not exist and ends in .bin.
  std::vector<std::string> out{"earlier"};
  ASSERT_TRUE(collect_files("/no/such/dir/../file.bin", true, ".pod5", out));
  EXPECT_EQ(out, (std::vector<std::string>{"earlier", "/no/such/dir/../file.bin"}));
}

TEST(CollectFiles, LinkLoopsAndDanglingLinks) {
  TempDir t;
  touch(t.path() / "top" / "a.pod5");
  // Both loops lead back to top, and "again" gives sub a second name. A walk that followed links
  // without remembering the directories it had visited would list a.pod5 again under each of them.
  fs::create_directory_symlink(t.path() / "top", t.path() / "top" / "loop1");
  fs::create_directories(t.path() / "top" / "sub");
  fs::create_directory_symlink(t.path() / "top", t.path() / "top" / "sub" / "loop2");
  fs::create_directory_symlink(t.path() / "top" / "sub", t.path() / "top" / "again");
  fs::create_symlink(t.path() / "missing.pod5", t.path() / "top" / "b.pod5");
  std::vector<std::string> out;
  ASSERT_TRUE(collect_files(t.path() / "top", true, ".pod5", out));
  // Each directory is listed once; the dangling link is collected as a file.
  EXPECT_EQ(relative(out, t.path() / "top"), (std::vector<std::string>{"a.pod5", "b.pod5"}));
}

TEST(CollectFiles, UnlistableDirectoryFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir t;
  fs::create_directories(t.path() / "locked");
  fs::permissions(t.path() / "locked", fs::perms::none);
  std::vector<std::string> out;
  auto r = collect_files(t.path() / "locked", true, ".pod5", out);
  // Restored before the assertion below, because a failing ASSERT returns from the test at once
  // and would leave the directory locked.
  fs::permissions(t.path() / "locked", fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EACCES);
}

TEST(InsertCanonicalPath, SecondNamesOfOneFile) {
  TempDir t;
  touch(t.path() / "dir" / "a.pod5");
  std::unordered_set<std::string> seen;
  EXPECT_TRUE(insert_canonical_path(seen, (t.path() / "dir" / "a.pod5").string()));
  EXPECT_FALSE(insert_canonical_path(seen, (t.path() / "dir" / ".." / "dir" / "a.pod5").string()));
  // A path that does not exist has no canonical form to compare, so its own text must serve: two
  // different missing names are both new, and the repeated one is not.
  EXPECT_TRUE(insert_canonical_path(seen, "/no/such/one"));
  EXPECT_TRUE(insert_canonical_path(seen, "/no/such/two"));
  EXPECT_FALSE(insert_canonical_path(seen, "/no/such/two"));
}

TEST(DatasetPaths, NoFilesMessageQuotesTheInputs) {
  TempDir t;
  fs::path odd = t.path() / "tab\there \"q\" back\\slash \x01\xc2\x85";
  fs::create_directories(odd);
  touch(odd / "not-matching.pod5x");
  auto r = dataset_paths({t.path().string(), odd.string()}, false, ".p5");
  ASSERT_FALSE(r);
  const auto* state = r.error().as<err::InvalidState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->text, "no POD5 files found matching '.p5' in: [\"" + t.path().string() + "\", \"" +
                             t.path().string() + "/tab\\there \\\"q\\\" back\\\\slash \\u{1}\\u{85}\"]");
  // Only the leading stars are dropped. "a*.pod5" does not begin with one and comes back whole,
  // its star included.
  EXPECT_EQ(pattern_suffix("***.pod5"), ".pod5");
  EXPECT_EQ(pattern_suffix("*"), "");
  EXPECT_EQ(pattern_suffix("a*.pod5"), "a*.pod5");
}

TEST(RoutingMap, LaterFileWinsAcrossShards) {
  // Enough ids for several shards and pieces; file 1 repeats every third id
  // of file 0, file 2 repeats one id of both.
  std::vector<ReadId> first(200000), second, third(1);
  for (size_t i = 0; i < first.size(); ++i) {
    // The counter fills the first eight bytes, which makes each id distinct; the constant in the
    // last byte is the same in all of them.
    std::memcpy(first[i].bytes.data(), &i, sizeof i);
    first[i].bytes[15] = 0x5A;
    if (i % 3 == 0) second.push_back(first[i]);
  }
  // Index 3 is a multiple of 3, so this id is already in the first two files and now lies in all
  // three.
  third[0] = first[3];
  auto source = [](const std::vector<ReadId>& ids) {
    // The source points into the vector's own storage, so the vectors must stay alive and
    // unchanged until build() has read them.
    return ReadIdSource{reinterpret_cast<const uint8_t*>(ids.data()), ids.size(), sizeof(ReadId)};
  };
  std::vector<ReadIdSource> files{source(first), source(second), source(third)};
  RoutingMap map = RoutingMap::build(files);
  EXPECT_EQ(map.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    // Id 4 is in file 0 alone and maps to 0, id 6 is also in file 1 and maps to 1, and id 3 is in
    // all three and maps to 2.
    uint64_t expected = i == 3 ? 2 : (i % 3 == 0 ? 1 : 0);
    ASSERT_EQ(map.find(first[i]), expected) << i;
  }
  ReadId absent;
  absent.bytes[7] = 1;
  EXPECT_FALSE(map.find(absent));
  EXPECT_FALSE(RoutingMap().find(absent));
  EXPECT_FALSE(RoutingMap::build({}).find(absent));
}

TEST(ReaderCache, OpensAFileOnceAndAReplacedFileAfresh) {
  auto sources = real_files();
  if (sources.size() < 2) GTEST_SKIP() << "needs two real sample files";
  TempDir t;
  fs::path target = t.path() / "a.pod5";
  fs::copy_file(sources[0], target);
  ReaderCacheOptions options;
  options.autoindex_limit = kDefaultAutoindexMax;
  auto first = cached_reader(target.string(), options);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(resident_read_index(**first));  // indexed when opened
  EXPECT_EQ((*first)->path(), fs::canonical(target).string());

  // The alias gives the same file a second path, so equal reader pointers show that the cache
  // looks past the spelling of the path.
  fs::create_directory_symlink(t.path(), t.path() / "alias");
  auto second = cached_reader((t.path() / "alias" / "a.pod5").string(), options);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());

  // Copying aside and renaming puts a different file at the same path in one step, without
  // touching the bytes that the first reader has open.
  fs::copy_file(sources[1], t.path() / "incoming");
  fs::rename(t.path() / "incoming", target);
  auto third = cached_reader(target.string(), options);
  ASSERT_TRUE(third);
  // Comparing addresses is meaningful because `first` still holds the old reader, so its memory
  // cannot have been reused for the new one.
  EXPECT_NE(first->get(), third->get());
  EXPECT_NE((*first)->footer().file_identifier, (*third)->footer().file_identifier);
  auto fourth = cached_reader(target.string(), options);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(third->get(), fourth->get());
}

TEST(ReaderCache, LimitZeroLeavesTheIndexAbsentAndFailuresAreNotCached) {
  auto sources = real_files();
  if (sources.empty()) GTEST_SKIP() << "needs a real sample file";
  TempDir t;
  fs::path target = t.path() / "b.pod5";
  ReaderCacheOptions options;
  options.autoindex_limit = 0;
  // Nothing exists at the path yet, so this fails; the same call must succeed once the file is
  // there, which it would not if the failure had been kept.
  EXPECT_FALSE(cached_reader(target.string(), options));
  fs::copy_file(sources[0], target);
  auto opened = cached_reader(target.string(), options);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(resident_read_index(**opened));
}

TEST(Dataset, RoutesToTheLaterFileAndCountsInParallel) {
  auto sources = real_files();
  if (sources.empty()) GTEST_SKIP() << "needs a real sample file";
  TempDir t;
  fs::copy_file(sources[0], t.path() / "x.pod5");
  fs::copy_file(sources[0], t.path() / "y.pod5");
  ReaderCacheOptions options;
  std::vector<DatasetPath> paths;
  for (const char* name : {"x.pod5", "y.pod5"}) {
    std::string p = (t.path() / name).string();
    paths.push_back({p, canonical_or_given(p)});
  }
  auto files = open_dataset_files(paths, options);
  ASSERT_TRUE(files) << files.error().message();
  Dataset ds(std::move(*files));
  auto count = ds.read_count();
  ASSERT_TRUE(count);
  auto one = read_count(*ds.files()[0].reader);
  ASSERT_TRUE(one);
  // Reads are summed per file, not per distinct id: the two identical copies count twice.
  EXPECT_EQ(*count, 2 * *one);

  auto routing = ds.routing_map();
  ASSERT_TRUE(routing);
  auto ids = read_ids(*ds.files()[0].reader);
  ASSERT_TRUE(ids);
  // Both files hold the same ids, so each must map to index 1, the later y.pod5.
  for (const ReadId& id : *ids) EXPECT_EQ((*routing)->find(id), 1u);
  EXPECT_EQ(*ds.routing_map(), *routing);  // built once

  auto empty = ds.get_signals({}, kNoSampleLimit);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::vector<uint64_t> row0{0};
  std::vector<SignalRequest> unknown{{ReadId{}, row0}};
  // An id that no file holds fails the whole call instead of being left out of the result.
  auto missing = ds.get_signals(unknown, kNoSampleLimit);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<err::ReadNotFound>());
}
