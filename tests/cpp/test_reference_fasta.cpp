#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "core/classify/reference_fasta.hpp"
#include "core/util/unicode_upper.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

// gzip member of `text` (zlib's gzip wrapper).
std::string gzip_member(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class FastaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mf-fasta-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, std::string_view bytes) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  ReferenceMap read_ok(std::string_view bytes) {
    auto r = read_reference_fasta(write("ref.fa", bytes));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain().back());
    return r ? *r : ReferenceMap{};
  }
  // The chain (outermost first) of a failing read.
  std::vector<std::string> read_error(std::string_view bytes, const std::string& name = "ref.fa") {
    auto r = read_reference_fasta(write(name, bytes));
    EXPECT_FALSE(r.has_value());
    return r ? std::vector<std::string>{} : r.error().chain();
  }
  fs::path dir_;
};

TEST_F(FastaTest, EmptyOrBlankFileHasNoRecords) {
  for (std::string_view bytes : {"", "\n\n  \n\r\n"}) {
    std::string path = write("empty.fa", bytes);
    auto chain = read_error(bytes, "empty.fa");
    EXPECT_EQ(chain, std::vector<std::string>{"no records in reference FASTA " + path});
  }
}

TEST_F(FastaTest, MissingFileNamesThePathWithTheOsErrorAsCause) {
  std::string path = (dir_ / "absent.fa").string();
  auto r = read_reference_fasta(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"cannot read reference FASTA " + path,
                                                         "[Errno 2] No such file or directory"}));
}

TEST_F(FastaTest, FifoWithoutWriterFailsInsteadOfBlocking) {
  std::string fifo = (dir_ / "fifo.fa").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = read_reference_fasta(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no records in reference FASTA " + fifo);
}

TEST_F(FastaTest, ADirectoryIsTheOperatingSystemsErrorOnTheFirstRead) {
  auto r = read_reference_fasta(dir_.string());
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().file_os_error(), nullptr);
  EXPECT_EQ(r.error().file_os_error()->os_code, EISDIR);
  EXPECT_EQ(r.error().chain().size(), 1u);
}

// A pipe read through its /dev/fd path, as the shell's <(zcat ref.fa.gz)
// hands one over: it can be opened and read only once. The writer gives the
// first byte alone, so that the gzip magic arrives in two reads.
TEST_F(FastaTest, APipeIsReadOncePlainOrGzip) {
  const std::string text = ">r1\nacgt\n>r2\n" + std::string(200000, 't') + "\n";
  for (bool gzip : {false, true}) {
    const std::string bytes = gzip ? gzip_member(text) : text;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::thread writer([&] {
      EXPECT_EQ(::write(ends[1], bytes.data(), 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (size_t at = 1; at < bytes.size();) {
        ssize_t put = ::write(ends[1], bytes.data() + at, bytes.size() - at);
        if (put <= 0) break;
        at += static_cast<size_t>(put);
      }
      ::close(ends[1]);
    });
    auto m = read_reference_fasta("/dev/fd/" + std::to_string(ends[0]));
    char sink[4096];  // whatever a failed read left, so that the writer ends
    while (::read(ends[0], sink, sizeof sink) > 0) {
    }
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(m) << gzip << ": " << m.error().message();
    EXPECT_EQ(m->at("r1"), "ACGT");
    EXPECT_EQ(m->at("r2"), std::string(200000, 'T'));
  }
}

TEST_F(FastaTest, HeaderAndSequenceRules) {
  auto m = read_ok(
      "\n  \t\n>  chr1  a description\nacgt ac\tGT\r\n\r\r\nn\x0bN\n>chr2\n>Chr1\nTT\n>  x\n ><\n>last\nA");
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at("chr1"), "ACGTACGTN\x0bN");  // vertical tab is not white space
  EXPECT_EQ(m.at("chr2"), "");                // header without sequence lines is kept
  EXPECT_EQ(m.at("Chr1"), "TT");              // names are case-sensitive
  EXPECT_EQ(m.at("x"), "><");                 // an indented '>' is sequence data
  EXPECT_EQ(m.at("last"), "A");               // last line without a line feed
}

TEST_F(FastaTest, TextErrorsCarryLineNumbersUnderTheReadingContext) {
  struct Case {
    std::string_view bytes;
    std::string cause;
  };
  const Case cases[] = {
      {">", "FASTA line 1: empty reference name"},
      {"\n\n> \t \n", "FASTA line 3: empty reference name"},
      {"\n\nACGT\n>r\n", "FASTA line 3: sequence data before the first '>' header"},
      {" >r\nACGT\n", "FASTA line 1: sequence data before the first '>' header"},
      {">r\nA\n\n>n\xff\n", "FASTA line 4: non-UTF-8 reference name"},
      {">r\nA\n>s\n>r\nA\n", "duplicate reference name r"},
      {">r\nA\n>r\nA\n", "duplicate reference name r"},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / "ref.fa").string();
    auto chain = read_error(c.bytes);
    EXPECT_EQ(chain, (std::vector<std::string>{"reading reference " + path + ": " + c.cause, c.cause}))
        << c.bytes;
  }
}

TEST_F(FastaTest, LineEndingsDoNotMatter) {
  auto a = read_ok(">r\nAC\nGT\n");
  auto b = read_ok(">r\r\nAC\r\nGT\r\n");
  auto c = read_ok(">r\r\r\nAC\r\r\nGT");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
}

TEST_F(FastaTest, GzipByContentNotByName) {
  std::string text = ">r1\nacgt\n";
  std::string more = ">r2\nTTTT\n";
  // Two members read as one text; the name has no .gz suffix.
  auto m = read_reference_fasta(write("ref.fa", gzip_member(text) + gzip_member(more)));
  ASSERT_TRUE(m) << m.error().chain().back();
  EXPECT_EQ(m->at("r1"), "ACGT");
  EXPECT_EQ(m->at("r2"), "TTTT");
  // A plain file named .gz is plain.
  auto plain = read_reference_fasta(write("plain.fa.gz", text));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("r1"), "ACGT");
}

TEST_F(FastaTest, BrokenGzipIsAnIoErrorUnderTheReadingContext) {
  std::string member = gzip_member(">r1\nACGT\n");
  for (std::string bytes : {std::string("\x1f\x8bnot gzip at all"), member.substr(0, member.size() - 5),
                            member + "trailing garbage"}) {
    std::string path = (dir_ / "ref.fa").string();
    auto chain = read_error(bytes);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_TRUE(chain[1].starts_with("reading FASTA: ")) << chain[1];
    EXPECT_EQ(chain[0], "reading reference " + path + ": " + chain[1]);
  }
  // One byte is plain text.
  EXPECT_EQ(read_error("\x1f")[1], "FASTA line 1: sequence data before the first '>' header");
}

TEST_F(FastaTest, EveryByteIsOnePositionAndOnlyAsciiIsTaken) {
  // Positions count bytes, as alignments do: ASCII letters are upper-cased in
  // place, and a byte outside ASCII (invalid, or part of a letter whose upper
  // case has another length) fails with its line instead of moving what
  // follows it.
  EXPECT_EQ(read_ok(">r\nacgtacgtac\x7fgt\n").at("r"), "ACGTACGTAC\x7fGT");
  struct Case {
    std::string_view bytes;
    std::string cause;
  };
  const Case cases[] = {
      {">r\nacgtacgtac\xffgt\n", "FASTA line 2: non-ASCII byte 0xFF in sequence data"},
      {">r\nACGT\n\n  ac\xC4\xB1gt\n", "FASTA line 4: non-ASCII byte 0xC4 in sequence data"},
      {">r\xC3\xA9 d\xff\nA\n>s\n\xC3\x9F", "FASTA line 4: non-ASCII byte 0xC3 in sequence data"},
  };
  for (const auto& c : cases) {
    std::string path = (dir_ / "ref.fa").string();
    EXPECT_EQ(read_error(c.bytes),
              (std::vector<std::string>{"reading reference " + path + ": " + c.cause, c.cause}))
        << c.bytes;
  }
}

TEST_F(FastaTest, LinesLongerThanTheBufferReadLikeShortOnes) {
  // Lines cross the reader's buffer in pieces: a long header, a long
  // description and a long sequence line, then data before a header found
  // at its first byte however long its line.
  const std::string name(100000, 'n'), bases(300000, 'a');
  auto m = read_ok(">" + name + " " + std::string(200000, 'd') + "\n" + bases + "\r\n>s\n" + bases);
  EXPECT_EQ(m.at(name), std::string(300000, 'A'));
  EXPECT_EQ(m.at("s"), std::string(300000, 'A'));
  EXPECT_EQ(read_error(std::string(100000, ' ') + std::string(100000, 'x'))[1],
            "FASTA line 1: sequence data before the first '>' header");
}

TEST(UnicodeUpper, MatchesPythonOnSamples) {
  // Values from Python's str.upper().
  EXPECT_EQ(utf8::to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(utf8::to_upper("\xC4\xB1"), "I");                     // dotless i
  EXPECT_EQ(utf8::to_upper("\xEF\xAC\x85"), "ST");                // U+FB05
  EXPECT_EQ(utf8::to_upper("\xC5\x89"), "\xCA\xBCN");             // U+0149 -> U+02BC N
  EXPECT_EQ(utf8::to_upper("\xE1\xBE\x80"), "\xE1\xBC\x88\xCE\x99");  // U+1F80 -> U+1F08 U+0399
  EXPECT_EQ(utf8::to_upper("\xF0\x90\x90\xA8"), "\xF0\x90\x90\x80");  // U+10428 -> U+10400
  EXPECT_EQ(utf8::to_upper("\xC2\xB5"), "\xCE\x9C");              // micro sign -> capital mu
  EXPECT_EQ(utf8::to_upper("\xE2\x82\xAC" "abc"), "\xE2\x82\xAC" "ABC");  // unchanged symbol
}

TEST(UnicodeUpper, EveryCodePointAsPythonUppersIt) {
  fs::path dir = MARROWFIN_GENERATED_DIR;
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(fs::exists(dir / "unicode_all.txt")) << "run tests/cpp/gen_fixtures.py first (make test-cpp does)";
  std::string all = slurp(dir / "unicode_all.txt");
  std::string upper = slurp(dir / "unicode_all_upper.txt");
  ASSERT_GT(all.size(), 4000000u);
  EXPECT_TRUE(utf8::to_upper(all) == upper);
}

}  // namespace
