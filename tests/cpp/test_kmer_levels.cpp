/*
 * Tests of the loader that turns a text table of k-mers and levels into a map, with files written
 * to the temporary directory just before each load. They fix which lines are taken, how k is
 * derived, when a bad line is skipped and when it fails the whole load, and how much of a file may
 * be read. Loading also counts the lines that give no usable level, and unusable_lines_warning
 * turns that count into one message for the user. Tests mostly delete their file straight after
 * loading, before the assertions that could end them early.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "core/signal/resquiggle/kmer_levels.hpp"
#include "core/signal/resquiggle/kmer_table.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

// The process id in the name keeps test runs that share the temporary directory apart.
fs::path write_file(const std::string& name, const std::string& bytes) {
  fs::path p = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
  // The stream is a temporary that closes at the end of this statement, so the bytes are on file
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

fs::path write_gzip(const std::string& name, const std::string& text) {
  fs::path p = fs::temp_directory_path() / (std::to_string(::getpid()) + "-" + name);
  gzFile f = gzopen(p.c_str(), "wb");
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  // Closing writes out what is still buffered and the gzip trailer; without it the file would be
  // incomplete.
  gzclose(f);
  return p;
}

}  // namespace

// Fields may be split by spaces or tabs, and a carriage return, extra columns and outer blanks are
// tolerated. K-mers are upper-cased, so "ttt" and "TTT" share one key and the later level wins.
TEST(KmerLevels, TakesUsableLinesAndSkipsTheRest) {
  // The literal is split after \x9F because a hex escape takes in all hex digits that follow, and
  // the "ac" would become part of it.
  auto p = write_file("levels.txt",
                      "# comment\n\n"
                      "acgta 81.5\r\n"
                      "CCCCC\t90\textra\n"
                      "GGGGG\tnot-a-number\n"
                      "short\n"
                      "ttt\t1\n"
                      "TTT\t2\n"
                      "  \xC3\x9F" "ac\t3.5  \n");  // "ßac" upper-cases to "SSAC": k counts 4 characters
  auto loaded = load_kmer_levels(p.string());
  fs::remove(p);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->levels.at("ACGTA"), 81.5);
  EXPECT_EQ(loaded->levels.at("CCCCC"), 90.0);
  EXPECT_EQ(loaded->levels.count("GGGGG"), 0u);
  EXPECT_EQ(loaded->levels.at("TTT"), 2.0);
  EXPECT_EQ(loaded->levels.at("SSAC"), 3.5);
  // The four keys are ACGTA, CCCCC, TTT and SSAC. K-mers of other lengths than the final k stay in
  // the map.
  EXPECT_EQ(loaded->levels.size(), 4u);
  EXPECT_EQ(loaded->k, 4u);
}

// The last line has no number, so it is not taken and k comes from GGGGG. Two earlier 9-mers do
// not outvote it.
TEST(KmerLevels, KIsTheLengthOfTheLastLineTaken) {
  auto p = write_file("mixed.txt", "AAAAAAAAA\t1\nCCCCCCCCC\t2\nGGGGG\t3\nTT\tx\n");
  auto loaded = load_kmer_levels(p.string());
  fs::remove(p);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->k, 5u);
}

TEST(KmerLevels, Failures) {
  auto comments = write_file("comments.txt", "# only\n\n   \n");
  auto loaded = load_kmer_levels(comments.string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "no parseable kmer levels in " + comments.string());
  fs::remove(comments);

  auto missing = load_kmer_levels("/nonexistent/levels.txt");
  ASSERT_FALSE(missing);
  // rfind with start 0 is a prefix test. The rest of the message is left open because it depends
  // on the system.
  EXPECT_EQ(missing.error().message().rfind("cannot open kmer table /nonexistent/levels.txt: ", 0), 0u);

  // The content decides, not the name: plain text named like gzip loads.
  auto not_gzip = write_file("plain.gz", "AAA\t1\n");
  auto plain = load_kmer_levels(not_gzip.string());
  fs::remove(not_gzip);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->levels.at("AAA"), 1.0);

  // Bad encoding fails the load and names the line, while a line with a bad level is merely
  // skipped. The valid first line does not rescue the file.
  auto bad_utf8 = write_file("bad.txt", "AAA\t1\n\xFF\xFE\t2\n");
  auto failed = load_kmer_levels(bad_utf8.string());
  fs::remove(bad_utf8);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "kmer table " + bad_utf8.string() + " line 2: not valid UTF-8");

  // One endless line stops the load once it is longer than any level line
  // can be, instead of being read whole.
  auto endless = load_kmer_levels("/dev/zero");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "kmer table /dev/zero line 1 is longer than 65536 bytes");
}

TEST(KmerLevels, LinesUpToTheLimitAreRead) {
  auto p = write_file("long.txt", "#" + std::string(kMaxKmerLineBytes - 1, 'x') + "\r\nACG\t1\n#" +
                                      std::string(kMaxKmerLineBytes, 'x') + "\n");
  auto loaded = load_kmer_levels(p.string());
  fs::remove(p);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "kmer table " + p.string() + " line 3 is longer than 65536 bytes");
}

TEST(KmerLevels, GzipOnlyWhenTheNameEndsInLowerCaseGz) {
  // This file really is compressed, unlike plain.gz above, so a .gz name has to work with both
  // kinds of content.
  auto gz = write_gzip("levels.gz", "ACG\t1.25\n");
  auto loaded = load_kmer_levels(gz.string());
  fs::remove(gz);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->levels.at("ACG"), 1.25);

  // The content here is plain text and the name ends in upper-case GZ; it must load as it stands.
  auto upper = write_file("levels.GZ", "ACG\t2.5\n");
  auto plain = load_kmer_levels(upper.string());
  fs::remove(upper);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->levels.at("ACG"), 2.5);
}

TEST(KmerLevels, CountsTheLinesThatGiveNoUsableLevel) {
  // Usable: an A/C/G/T k-mer (either case) of the final k with a level.
  // Comment and blank lines are not counted.
  auto p = write_file("unusable.txt",
                      "# comment\n"      // 1
                      "AAAA\t1\n"        // 2: a 4-mer, k ends at 3
                      "\n"               // 3
                      "acg\t2\n"         // 4
                      "AXG\t3\n"         // 5: not a base
                      "AAU\t4\n"         // 6: U is no letter of the dense table
                      "CCC\tx\n"         // 7: no level
                      "lonely\n"         // 8: one field
                      "GGGGG\t5\n"       // 9: a 5-mer
                      "TTT 6 extra\n");  // 10
  auto loaded = load_kmer_levels(p.string());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->k, 3u);
  EXPECT_EQ(loaded->unusable.count, 6u);
  EXPECT_EQ(loaded->unusable.first, 2u);
  EXPECT_EQ(unusable_lines_warning(p.string(), *loaded),
            p.string() +
                ": skipped 6 unusable lines (the first is line 2); a usable line holds a 3-mer of A, C, G and T and "
                "a decimal level");
  fs::remove(p);
}

TEST(KmerLevels, WarnsOnlyOfUnusableLines) {
  // The repeated k-mer in another case is not reported: both lines are usable by themselves, even
  // though one level replaces the other.
  auto clean = write_file("clean.txt", "# levels\n\nacg\t1\nACG\t2\n  TTT 3\n");
  auto loaded = load_kmer_levels(clean.string());
  fs::remove(clean);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->unusable.count, 0u);
  EXPECT_EQ(unusable_lines_warning("t.txt", *loaded), std::nullopt);

  auto one = write_file("one.txt", "ACG\t1\nAC\t2\nTTT\t3\n");
  loaded = load_kmer_levels(one.string());
  fs::remove(one);
  ASSERT_TRUE(loaded);
  // With a single line the message uses the singular and drops "the first is". The byte 0xFF in
  // the path is not valid UTF-8 and is replaced by U+FFFD, so the warning stays printable text.
  EXPECT_EQ(unusable_lines_warning("dir/\xFFt.txt", *loaded),
            "dir/\xEF\xBF\xBDt.txt: skipped 1 unusable line (line 2); a usable line holds a 3-mer of A, C, G and T "
            "and a decimal level");
}
