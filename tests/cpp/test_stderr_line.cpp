// Lines written to standard error itself: never a SIGPIPE, errno kept, and
// only to a descriptor opened for writing. Each case runs in a child, whose
// descriptor 2 it replaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/util/stderr_line.hpp"

using namespace marrowfin;

namespace {

bool always() { return true; }

bool sigpipe_pending() {
  sigset_t pending;
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

struct ClosedReader {
  bool socket;       // a socket whose peer is closed, else a pipe without a reader
  bool waiting;      // the write that may wait (the exit's), else the plain one
  bool pending;      // a SIGPIPE sent to the process was pending before
};

class StderrLineToAClosedReader : public ::testing::TestWithParam<ClosedReader> {};

// The line is lost, the process lives on with SIGPIPE at its default
// action, errno is as it was, and a SIGPIPE that was pending before is
// still pending (and none other is).
TEST_P(StderrLineToAClosedReader, IsLostWithoutASignalAndKeepsErrno) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const ClosedReader c = GetParam();
  auto in_child = [&]() -> int {
    ::alarm(20);
    (void)::signal(SIGPIPE, SIG_DFL);
    int ends[2];
    if ((c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) : ::pipe(ends)) != 0) return 1;
    if (::dup2(ends[1], STDERR_FILENO) < 0) return 2;
    ::close(ends[0]);
    ::close(ends[1]);
    if (c.pending) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      if (::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) != 0 || ::kill(::getpid(), SIGPIPE) != 0) return 3;
    }
    errno = 1234;
    const bool written = write_stderr_line("a line\n", c.waiting ? &always : nullptr);
    if (errno != 1234) return 4;
    if (written) return 5;
    if (sigpipe_pending() != c.pending) return 6;
    return 0;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Readers, StderrLineToAClosedReader,
                         ::testing::Values(ClosedReader{false, false, false}, ClosedReader{false, true, false},
                                           ClosedReader{true, false, false}, ClosedReader{true, true, false},
                                           ClosedReader{false, true, true}, ClosedReader{true, true, true}));

// Descriptor 2 as the read end of a pipe: the write fails, as a plain
// write(2) does, instead of putting the line into the pipe it reads.
TEST(StderrLine, NeverWritesIntoAReadEnd) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto in_child = [&]() -> int {
    ::alarm(20);
    int ends[2];
    if (::pipe(ends) != 0 || ::dup2(ends[0], STDERR_FILENO) < 0) return 1;
    if (write_stderr_line("a line\n", &always)) return 2;
    if (write_stderr_line("a line\n")) return 3;
    if (::fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) return 4;
    char c;
    if (::read(ends[0], &c, 1) != -1 || errno != EAGAIN) return 5;  // nothing got in
    return 0;
  };
  EXPECT_EXIT(std::_Exit(in_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
