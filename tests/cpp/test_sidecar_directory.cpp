/*
 * Pins down when a directory's modification and change times are old enough to prove that it
 * stayed the same, and how the generations returned by look() behave. The time rule is tested with
 * made-up clock values, the generations on a real temporary directory. There, a look soon after a
 * change yields 0, meaning no proof, so the tests wait before expecting a usable number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/pod5/reader/sidecar_directory.hpp"
#include "temp_dir.hpp"

using namespace marrowfin;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Both times are nanosecond offsets from now, so negative values lie in the past.
struct TimesCase {
  const char* name;
  int64_t mtime_ns;
  int64_t ctime_ns;
  bool proves;
};

class DirectoryTimes : public testing::TestWithParam<TimesCase> {};

TEST_P(DirectoryTimes, ProveOnlyWhenBothAreOlderThanTheSettlingTime) {
  const int64_t now = 1000 * kSecond;
  const TimesCase& c = GetParam();
  EXPECT_EQ(directory_times_prove(DirectoryState{1, 2, now + c.mtime_ns, now + c.ctime_ns}, now), c.proves);
}

// The limit is strict: an age of exactly one second proves nothing, one nanosecond more does. One
// recent time is enough to fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryTimes,
    testing::Values(TimesCase{"both_old", -2 * kSecond, -3 * kSecond, true},
                    TimesCase{"just_past_settling", -kSecond - 1, -kSecond - 1, true},
                    TimesCase{"exactly_settling", -kSecond, -2 * kSecond, false},
                    TimesCase{"mtime_recent", -kSecond / 2, -2 * kSecond, false},
                    TimesCase{"ctime_recent", -2 * kSecond, -1, false},
                    TimesCase{"in_the_future", kSecond, kSecond, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Must outlast the one-second settling time with some margin.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1200)); }

TEST(SidecarDirectory, AGenerationLastsWhileTheDirectoryStaysAndIsNewOnceItChanged) {
  marrowfin_test::TempDir dir;
  SidecarDirectory watched(dir.path().string());
  settle();
  const uint64_t first = watched.look();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(watched.look(), first);
  // A file created: the directory's times are too recent to prove anything.
  std::ofstream(dir.path() / "a.p5s") << "x";
  EXPECT_EQ(watched.look(), 0u);
  EXPECT_EQ(watched.look(), 0u);
  settle();
  const uint64_t second = watched.look();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  EXPECT_EQ(watched.look(), second);
  // Another directory never gives the same generation.
  SidecarDirectory other(dir.path().string());
  // Same path and unchanged directory, yet a separate object.
  EXPECT_NE(other.look(), second);
}

TEST(SidecarDirectory, AMissingDirectoryProvesNothing) {
  marrowfin_test::TempDir dir;
  EXPECT_EQ(SidecarDirectory((dir.path() / "gone").string()).look(), 0u);
}

TEST(SidecarDirectory, FilesOfOneDirectoryShareItsObject) {
  auto a = sidecar_directory_of("/data/run/a.pod5.p5s");
  auto b = sidecar_directory_of("/data/run/b.pod5.p5s");
  auto c = sidecar_directory_of("/data/other/a.pod5.p5s");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->path(), "/data/run");
  EXPECT_EQ(sidecar_directory_of("/a.pod5.p5s")->path(), "/");
}

}  // namespace
