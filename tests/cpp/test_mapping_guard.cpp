// A mapped file cut short: reads past its new end see zeros and mark the
// mapping instead of killing the process with SIGBUS.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/signal_access.hpp"
#include "core/util/mapping_guard.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

// Owns a file on disk for the length of a test: written on construction, unlinked on destruction,
// even if an assertion ends the test early. mkstemp fills in the X characters in place, so the
// name must be a writable array.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& bytes) {
    char name[] = "/tmp/marrowfin-guard-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    path = name;
  }
  ~TempFile() { unlink(path.c_str()); }
};

}  // namespace

TEST(MappingGuard, PagesPastTheNewEndReadAsZerosAndMarkTheMapping) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  TempFile file(std::vector<uint8_t>(4 * page, 0xAB));
  int fd = open(file.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* base = mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid without the descriptor.
  close(fd);
  ASSERT_NE(base, MAP_FAILED);
  {
    // The inner block ends the guard before munmap, so it does not watch an address range that is
    // already gone.
    MappingGuard guard(base, 4 * page);
    // Volatile forces a real load each time; otherwise the compiler could reuse an earlier value
    // and no fault would occur.
    const volatile uint8_t* bytes = static_cast<const uint8_t*>(base);
    EXPECT_EQ(bytes[3 * page], 0xAB);
    EXPECT_FALSE(guard.truncated());
    // Shortens the file to one page beneath the live mapping. The mark is set by the first read
    // past the end, not by the truncation.
    ASSERT_EQ(truncate(file.path.c_str(), static_cast<off_t>(page)), 0);
    EXPECT_EQ(bytes[0], 0xAB);  // still in the file
    EXPECT_FALSE(guard.truncated());
    EXPECT_EQ(bytes[3 * page + 5], 0);  // faults, then reads the zero page
    EXPECT_TRUE(guard.truncated());
    EXPECT_EQ(bytes[2 * page], 0);
  }
  munmap(base, 4 * page);
  // A slot released and taken again starts unmarked.
  std::vector<uint8_t> other(page, 1);
  MappingGuard fresh(other.data(), other.size());
  EXPECT_FALSE(fresh.truncated());
}

TEST(MappingGuard, ReadsOfAFileCutShortFailWithAnIoError) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error code a missing directory gives an empty loop and no exception, and the test is
  // then skipped.
  for (const auto& e : fs::directory_iterator(MARROWFIN_TESTDATA_DIR, ec))
    if (e.path().extension() == ".pod5") files.push_back(e.path().string());
  if (files.empty()) GTEST_SKIP() << "no sample files beside the repository";
  const uintmax_t size = fs::file_size(files.front());
  // The copy is what gets cut, so the sample file stays intact.
  TempFile copy{std::vector<uint8_t>(size)};
  fs::copy_file(files.front(), copy.path, fs::copy_options::overwrite_existing);
  auto reader = FileReader::open(copy.path);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE((*reader)->unchanged());
  ASSERT_EQ(truncate(copy.path.c_str(), 1024), 0);
  // Every read of the signal table now lies past the end.
  const std::vector<uint64_t> rows{0, 1, 2};
  std::vector<SignalRequest> requests = {{ReadId{}, rows}};
  auto signals = get_signals(**reader, requests, kNoSampleLimit);
  // The zeros read in place of the lost data must not be returned as signal, so the call has to
  // fail as a whole.
  ASSERT_FALSE(signals);
  EXPECT_EQ(signals.error().message(), "I/O error: " + copy.path + " changed size while it was being read");
  EXPECT_TRUE(signals.error().is<err::Io>());
  // The same query was true after opening, so the reader itself now reports the change.
  EXPECT_FALSE((*reader)->unchanged());
}
