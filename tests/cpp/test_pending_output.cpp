// The temporary file beside a destination, committed by rename or removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "core/pod5/writer/pending_output.hpp"
#include "temp_dir.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;
using marrowfin_test::TempDir;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

Status write_text(const PendingOutput& out, const std::string& text) {
  MF_TRY_ASSIGN(UniqueFd fd, out.reopen());
  EXPECT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  return ok();
}

size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs with the working directory changed, restoring it afterwards.
struct InDirectory {
  fs::path saved = fs::current_path();
  explicit InDirectory(const fs::path& p) { fs::current_path(p); }
  ~InDirectory() { fs::current_path(saved); }
};

// Runs with a umask, restoring the previous one afterwards.
struct WithUmask {
  mode_t saved;
  explicit WithUmask(mode_t m) : saved(::umask(m)) {}
  ~WithUmask() { ::umask(saved); }
};

}  // namespace

TEST(PendingOutput, BareNameGoesToTheWorkingDirectoryAndDropRemovesIt) {
  TempDir t;
  InDirectory cd(t.path());
  size_t before = pending_output_count();
  uint64_t id;
  {
    auto out = PendingOutput::create("result.pod5");
    ASSERT_TRUE(out) << out.error().message();
    id = out->registry_id();
    fs::path tmp = out->temporary_path();
    EXPECT_TRUE(tmp.is_absolute());
    EXPECT_EQ(fs::canonical(tmp.parent_path()), fs::canonical(t.path()));
    EXPECT_TRUE(std::regex_match(tmp.filename().string(), std::regex(R"(\.marfin-tmp-[A-Za-z0-9]{6}\.partial)")));
    EXPECT_TRUE(fs::exists(tmp));
    EXPECT_EQ(mode_of(tmp) & 0077, 0u);
    EXPECT_TRUE(pending_output_registered(id));
    EXPECT_EQ(pending_output_count(), before + 1);
  }
  EXPECT_FALSE(pending_output_registered(id));
  EXPECT_EQ(pending_output_count(), before);
  EXPECT_EQ(entries_in(t.path()), 0u);
}

// Once the exit has removed them, a commit fails and leaves the destination
// as it was, and no pending output is made any more: none would be removed.
TEST(PendingOutput, AfterTheExitsRemovalACommitFailsAndNothingIsCreated) {
  TempDir t;
  const fs::path kept = t.path() / "kept.pod5";
  spit(kept, "old");
  auto in_child = [&]() -> int {
    auto out = PendingOutput::create(kept.string());
    if (!out) return 1;
    auto fd = out->reopen();
    if (!fd || ::write(fd->get(), "new", 3) != 3) return 2;
    end_pending_outputs_at_exit();
    if (fs::exists(out->temporary_path()) || pending_output_count() != 0) return 3;
    if (out->commit()) return 4;
    auto late = PendingOutput::create((t.path() / "late.pod5").string());
    if (late || late.error().message() != "I/O error: cannot create a temporary file in " + t.path().string() +
                                              ": the process is exiting")
      return 5;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(entries_in(t.path()), 1u);
  EXPECT_EQ(slurp(kept), "old");
}

// The exit removes a temporary file through the directory its pending output
// holds open, so a directory renamed meanwhile does not keep it, and names
// on standard error the outputs whose producer reported what they hold.
TEST(PendingOutput, TheExitRemovesThroughTheDirectoryHeldAndNamesTheReportedOutputs) {
  TempDir t;
  const fs::path out = t.path() / "out";
  const fs::path moved = t.path() / "moved";
  const fs::path said = t.path() / "said.txt";
  fs::create_directory(out);
  spit(out / "kept.pod5", "old");
  spit(out / "quiet.pod5", "old");
  auto in_child = [&]() -> int {
    auto reported = PendingOutput::create((out / "kept.pod5").string());
    auto quiet = PendingOutput::create((out / "quiet.pod5").string());
    if (!reported || !quiet || !write_text(*reported, "new") || !write_text(*quiet, "new")) return 1;
    reported->report_if_discarded();
    fs::rename(out, moved);
    const int stderr_file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (stderr_file < 0 || ::dup2(stderr_file, STDERR_FILENO) < 0) return 2;
    end_pending_outputs_at_exit();
    return pending_output_count() == 0 ? 0 : 3;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(entries_in(moved), 2u);
  EXPECT_EQ(slurp(moved / "kept.pod5"), "old");
  EXPECT_EQ(slurp(moved / "quiet.pod5"), "old");
  EXPECT_EQ(slurp(said), "marrowfin: discarded the unfinished write of \"" + (out / "kept.pod5").string() +
                             "\" at exit: its Writer was never closed, so the destination is left as it was; "
                             "close each Writer, or use it in a `with` block, to have its file written\n");
}

TEST(PendingOutput, MissingDirectoryNamesItAndTheAttemptedPath) {
  TempDir t;
  std::string dir = (t.path() / "absent").string();
  auto out = PendingOutput::create(dir + "/x.pod5");
  ASSERT_FALSE(out);
  ASSERT_TRUE(out.error().is<err::Io>());
  const IoError& io = out.error().as<err::Io>()->error;
  std::string text = io.message();
  EXPECT_TRUE(text.starts_with("cannot create a temporary file in " + dir + ": ")) << text;
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(R"(\[Errno 2\] No such file or directory at path ".*/absent/\.marfin-tmp-[A-Za-z0-9]{6}\.partial"$)")))
      << text;
  // The operating-system error stays known, named after the destination.
  EXPECT_TRUE(io.is_os_error());
  EXPECT_EQ(io.os_code, ENOENT);
  EXPECT_EQ(io.path, dir + "/x.pod5");
}

TEST(PendingOutput, ADestinationNoRenameCanReplaceIsRefusedBeforeAnyFileIsMade) {
  TempDir t;
  fs::create_directory(t.path() / "dir");
  spit(t.path() / "file", "");
  fs::create_directory_symlink(t.path() / "dir", t.path() / "link");
  InDirectory cd(t.path());
  const struct {
    std::string destination;
    int code;  // 0: accepted
  } cases[] = {
      {"", ENOENT},          {"dir", EISDIR},          {"dir/", EISDIR}, {".", EISDIR},
      {"dir/..", EISDIR},    {"file/x", ENOTDIR},      {"dir/new", 0},   {"file", 0},
      {"link", 0},  // a symbolic link is replaced itself, wherever it points
  };
  size_t before = pending_output_count();
  for (const auto& c : cases) {
    auto out = PendingOutput::create(c.destination);
    if (c.code == 0) {
      EXPECT_TRUE(out) << c.destination << ": " << out.error().message();
      continue;
    }
    ASSERT_FALSE(out) << c.destination;
    const IoError& io = out.error().as<err::Io>()->error;
    EXPECT_EQ(io.os_code, c.code) << c.destination;
    EXPECT_EQ(io.path, c.destination);
    EXPECT_TRUE(io.names_file()) << c.destination;
  }
  EXPECT_EQ(pending_output_count(), before);
  EXPECT_EQ(entries_in(t.path()), 3u);
  EXPECT_EQ(entries_in(t.path() / "dir"), 0u);
}

TEST(PendingOutput, CommitKeepsTheReplacedFilesModeAndNewFilesFollowTheUmask) {
  TempDir t;
  fs::path old_file = t.path() / "old";
  spit(old_file, "previous");
  ::chmod(old_file.c_str(), 0600);
  {
    WithUmask mask(022);
    auto out = PendingOutput::create(old_file.string());
    ASSERT_TRUE(write_text(*out, "new content"));
    ASSERT_TRUE(out->commit());
    EXPECT_EQ(mode_of(old_file), 0600u);
    EXPECT_EQ(slurp(old_file), "new content");
  }
  for (auto [mask, expected] : {std::pair{022u, 0644u}, {002u, 0644u}, {077u, 0600u}, {027u, 0640u}}) {
    WithUmask m(mask);
    fs::path fresh = t.path() / ("fresh" + std::to_string(mask));
    auto out = PendingOutput::create(fresh.string());
    ASSERT_TRUE(out->commit());
    EXPECT_EQ(mode_of(fresh), expected) << "umask " << mask;
  }
  EXPECT_EQ(entries_in(t.path()), 5u);
}

TEST(PendingOutput, FailedRenameLeavesTheDestinationAndNoTemporaryFile) {
  TempDir t;
  fs::path dest = t.path() / "taken";
  auto out = PendingOutput::create(dest.string());
  ASSERT_TRUE(write_text(*out, "data"));
  // The destination turns into a directory while the output is pending.
  fs::create_directory(dest);
  spit(dest / "inside", "keep");
  uint64_t id = out->registry_id();
  auto committed = out->commit();
  ASSERT_FALSE(committed);
  std::string text = committed.error().message();
  EXPECT_TRUE(text.starts_with("I/O error: cannot move the completed file into place at " + dest.string() + ": "))
      << text;
  // The rename's own error, on the destination.
  const IoError& io = committed.error().as<err::Io>()->error;
  EXPECT_EQ(io.os_code, EISDIR);
  EXPECT_EQ(io.path, dest.string());
  EXPECT_FALSE(pending_output_registered(id));
  EXPECT_EQ(entries_in(t.path()), 1u);
  EXPECT_EQ(slurp(dest / "inside"), "keep");
}

TEST(PendingOutput, EverythingAfterTheFirstEndingIsFinalized) {
  TempDir t;
  auto out = PendingOutput::create((t.path() / "a").string());
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(out->commit().error().message(), "Writer has already been finalized");
  EXPECT_EQ(out->discard().error().message(), "Writer has already been finalized");
  auto other = PendingOutput::create((t.path() / "b").string());
  ASSERT_TRUE(other->discard());
  EXPECT_EQ(other->commit().error().message(), "Writer has already been finalized");
  EXPECT_TRUE(fs::exists(t.path() / "a"));
  EXPECT_FALSE(fs::exists(t.path() / "b"));
  EXPECT_EQ(entries_in(t.path()), 1u);
}

TEST(PendingOutput, ARelativeDestinationIsFixedAtCreation) {
  TempDir t;
  fs::create_directories(t.path() / "one" / "sub");
  fs::create_directories(t.path() / "two" / "sub");
  spit(t.path() / "two" / "sub" / "out", "namesake");
  std::optional<PendingOutput> out;
  {
    InDirectory cd(t.path() / "one");
    out.emplace(std::move(*PendingOutput::create("sub/out")));
    ASSERT_TRUE(write_text(*out, "mine"));
  }
  InDirectory cd(t.path() / "two");
  ASSERT_TRUE(out->commit());
  EXPECT_EQ(slurp(t.path() / "one" / "sub" / "out"), "mine");
  EXPECT_EQ(slurp(t.path() / "two" / "sub" / "out"), "namesake");
}

namespace {

// The state letter of thread `tid` of this process ('S': asleep, as in a
// blocked write), read without allocating.
char thread_state(pid_t tid) {
  char path[64], text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '?';
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return '?';
  text[n] = '\0';
  const char* end_of_name = std::strrchr(text, ')');
  return end_of_name && end_of_name[1] == ' ' ? end_of_name[2] : '?';
}

// Polls `done` every millisecond for up to ten seconds.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace

// How a held-back signal reaches the exit's sweep while standard error is
// blocked, and what a reader of standard error does meanwhile.
enum class Stall {
  Read,             // the reader drains the pipe: no signal
  SigintToSweeper,  // SIGINT at the sweeping thread itself, nobody reads
  SigtermToOther,   // SIGTERM at another thread of the process, nobody reads
  SigtermToOtherSweeperBlocksIt,  // the same, with SIGTERM blocked in the sweeping thread
};

// The exit writes each line as soon as its file is removed: standard error
// is a full pipe, so the sweep stops in its first line, with the second
// file still there. A reader that then drains the pipe gets both lines; a
// SIGINT or SIGTERM sent instead, at whichever thread, ends the process
// promptly once both files are removed, without waiting for the lines, and
// by that signal even where the sweeping thread blocks it.
class TheExitsSweep : public ::testing::TestWithParam<Stall> {};

TEST_P(TheExitsSweep, SaysEachLineAsItsFileGoesAndAHeldSignalEndsItPromptly) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the pipe is shared with the child
  const Stall stall = GetParam();
  TempDir t;
  const fs::path first = t.path() / "first.pod5", second = t.path() / "second.pod5";
  spit(first, "old");
  spit(second, "old");
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  auto in_child = [&]() -> int {
    ::alarm(20);  // a sweep that never ends fails the test instead of hanging it
    auto a = PendingOutput::create(first.string());
    auto b = PendingOutput::create(second.string());
    if (!a || !b) return 1;
    a->report_if_discarded();
    b->report_if_discarded();
    const fs::path a_path = a->temporary_path(), b_path = b->temporary_path();
    // Fill the pipe to its last byte.
    (void)::fcntl(said[1], F_SETPIPE_SZ, 4096);
    if (::dup2(said[1], STDERR_FILENO) < 0 || ::fcntl(said[1], F_SETFL, O_NONBLOCK) != 0) return 2;
    size_t filled = 0;
    const char fill[256] = {};
    for (size_t step : {sizeof fill, size_t{1}}) {
      for (ssize_t n; (n = ::write(said[1], fill, step)) > 0;) filled += static_cast<size_t>(n);
    }
    if (::fcntl(said[1], F_SETFL, 0) != 0) return 3;
    const pid_t sweeper = static_cast<pid_t>(::syscall(SYS_gettid));
    std::thread other([&, filled]() mutable {
      const bool stopped_in_first_line = eventually([&] { return !fs::exists(a_path); }) &&
                                         eventually([&] { return thread_state(sweeper) == 'S'; });
      if (!stopped_in_first_line) std::_Exit(4);
      if (!fs::exists(b_path)) std::_Exit(5);  // removed before the first line was out
      switch (stall) {
        case Stall::Read:
          for (char sink[256]; filled > 0;) {
            const ssize_t n = ::read(said[0], sink, std::min(filled, sizeof sink));
            if (n <= 0) std::_Exit(6);
            filled -= static_cast<size_t>(n);
          }
          return;
        case Stall::SigintToSweeper:
          (void)::syscall(SYS_tgkill, ::getpid(), sweeper, SIGINT);
          break;
        case Stall::SigtermToOther:
        case Stall::SigtermToOtherSweeperBlocksIt:
          (void)::syscall(SYS_tgkill, ::getpid(), static_cast<pid_t>(::syscall(SYS_gettid)), SIGTERM);
          break;
      }
      for (;;) ::pause();
    });
    other.detach();
    if (stall == Stall::SigtermToOtherSweeperBlocksIt) {
      // Blocked after the other thread has started, which keeps it unblocked.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      if (::pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0) return 7;
    }
    end_pending_outputs_at_exit();
    return 0;
  };
  const std::string both_lines = discarded_line(first.string(), DiscardedWhen::AtExit) +
                                 discarded_line(second.string(), DiscardedWhen::AtExit);
  switch (stall) {
    case Stall::Read:
      EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
      break;
    case Stall::SigintToSweeper:
      EXPECT_EXIT(std::_Exit(in_child()), ::testing::KilledBySignal(SIGINT), "");
      break;
    case Stall::SigtermToOther:
    case Stall::SigtermToOtherSweeperBlocksIt:
      EXPECT_EXIT(std::_Exit(in_child()), ::testing::KilledBySignal(SIGTERM), "");
      break;
  }
  ::close(said[1]);
  std::string lines;
  char buffer[1024];
  for (ssize_t n; (n = ::read(said[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<size_t>(n));
  ::close(said[0]);
  // Without a reader the pipe still holds the fill, and no line got in.
  if (stall != Stall::Read) lines.erase(0, std::min(lines.find_first_not_of('\0'), lines.size()));
  EXPECT_EQ(lines, stall == Stall::Read ? both_lines : "");
  EXPECT_EQ(entries_in(t.path()), 2u);
  EXPECT_EQ(slurp(first), "old");
  EXPECT_EQ(slurp(second), "old");
}

INSTANTIATE_TEST_SUITE_P(Stalls, TheExitsSweep,
                         ::testing::Values(Stall::Read, Stall::SigintToSweeper, Stall::SigtermToOther,
                                           Stall::SigtermToOtherSweeperBlocksIt));

// A program that sets SIGPIPE to its default action, with standard error a
// pipe whose reader has gone: the lines of a Writer discarded while it runs
// and of the exit's sweep are lost, the files are removed all the same, and
// the program's own SIGPIPE handling is as it was.
TEST(PendingOutput, NoLineRaisesSigpipeAtAClosedStandardError) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir t;
  auto in_child = [&]() -> int {
    ::alarm(20);
    (void)::signal(SIGPIPE, SIG_DFL);
    int closed[2];
    if (::pipe(closed) != 0 || ::dup2(closed[1], STDERR_FILENO) < 0) return 1;
    ::close(closed[0]);
    ::close(closed[1]);
    std::vector<PendingOutput> outputs;
    for (int k = 0; k < 4; ++k) {
      auto out = PendingOutput::create((t.path() / ("out" + std::to_string(k))).string());
      if (!out) return 2;
      out->report_if_discarded();
      outputs.push_back(std::move(*out));
    }
    if (!outputs[0].discard_unfinished(DiscardedWhen::WhenCollected)) return 3;
    end_pending_outputs_at_exit();
    if (entries_in(t.path()) != 0) return 4;
    sigset_t pending, mask;
    if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE)) return 5;
    if (::pthread_sigmask(SIG_SETMASK, nullptr, &mask) != 0 || sigismember(&mask, SIGPIPE)) return 6;
    struct sigaction now {};
    if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return 7;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}

TEST(PendingOutput, ASwappedInSymlinkIsRefusedAndItsTargetKeepsItsMode) {
  TempDir t;
  fs::path victim = t.path() / "victim";
  spit(victim, "secret");
  ::chmod(victim.c_str(), 0600);
  WithUmask mask(022);
  auto out = PendingOutput::create((t.path() / "dest").string());
  fs::path tmp = out->temporary_path();
  fs::remove(tmp);
  fs::create_symlink(victim, tmp);
  auto reopened = out->reopen();
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().as<err::Io>()->error.message(),
            "original tempfile has been replaced at path \"" + tmp.string() + "\"");
  (void)out->commit();
  EXPECT_EQ(mode_of(victim), 0600u);
  EXPECT_EQ(slurp(victim), "secret");
}

TEST(PendingOutput, AfterTheExitsRemovalItsNameIsLeftAlone) {
  TempDir t;
  const fs::path dest = t.path() / "out.pod5";
  auto in_child = [&]() -> int {
    auto dropped = PendingOutput::create(dest.string());
    auto discarded = PendingOutput::create(dest.string());
    if (!dropped || !discarded) return 1;
    end_pending_outputs_at_exit();
    // Files made afterwards under the same names belong to someone else.
    spit(dropped->temporary_path(), "another's");
    spit(discarded->temporary_path(), "another's");
    if (!discarded->discard()) return 2;
    const std::string first = dropped->temporary_path(), second = discarded->temporary_path();
    { auto gone = std::move(*dropped); }
    return slurp(first) == "another's" && slurp(second) == "another's" ? 0 : 3;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}
