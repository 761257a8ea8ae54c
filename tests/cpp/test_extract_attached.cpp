// An attached file written over while the extraction's reads run (after its
// signal tables were located) fails the extraction as a whole. Python cannot
// step in between the two, so the test calls the core directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/classify/extract.hpp"
#include "temp_dir.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

TEST(ExtractAttached, AFileWrittenOverWhileTheReadsRunFailsTheCall) {
  marrowfin_test::TempDir dir;
  const std::string path = (dir.path() / "a.pod5").string();
  fs::copy_file(fs::path(MARROWFIN_TESTDATA_DIR) / "minknow_22_12.pod5", path);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  auto attached = attach_pod5_files(std::vector<std::string>{path}, {}, FileOpenOptions{});
  ASSERT_TRUE(attached) << attached.error().message();
  auto signal = locate_attached_signal(*attached);
  ASSERT_TRUE(signal) << signal.error().message();

  AnchoredReadSet set;
  const ExtractSettings settings = extract_settings(set, WindowShape{});
  auto unchanged = extract_rows(set, {}, *attached, *signal, nullptr, settings);
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_TRUE(unchanged->empty());

  // The file's last bytes written over in place: same inode, same length.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const char other[8] = {'n', 'o', 't', ' ', 'p', 'o', 'd', '5'};
  ASSERT_EQ(::pwrite(fd, other, sizeof other, static_cast<off_t>(fs::file_size(path) - sizeof other)),
            static_cast<ssize_t>(sizeof other));
  ::close(fd);

  auto changed = extract_rows(set, {}, *attached, *signal, nullptr, settings);
  ASSERT_FALSE(changed);
  const auto* io = changed.error().as<err::Io>();
  ASSERT_NE(io, nullptr) << changed.error().message();
  EXPECT_EQ(io->error.message(), path + " changed while it was being read");
}
