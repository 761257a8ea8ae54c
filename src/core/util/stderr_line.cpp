#include "core/util/stderr_line.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "core/util/fd.hpp"

namespace marrowfin {
namespace {

// How long one wait for room lasts before `keep_waiting` is asked again: a
// signal that a handler only notes may have gone to another thread, so the
// wait does not end by itself when it arrives.
constexpr int kWaitSliceMs = 50;

// SIGPIPE blocked in this thread while it lives. A write to a pipe whose
// reader has gone raises it at the writing thread: one raised meanwhile is
// taken back before the mask is restored, so the program's own handling of
// SIGPIPE (its default action ends the process) never sees it. One pending
// before is left pending, as it was.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    blocked_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~QuietPipe() {
    if (!blocked_) return;
    if (broke_ && !was_pending_) {
      const timespec now{0, 0};
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

  void broke() { broke_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool blocked_ = false;
  bool was_pending_ = false;
  bool broke_ = false;
};

// Standard error, written without ever blocking. A pipe gets a descriptor
// of its own opened without blocking (the one shared with other processes
// keeps its flags: changing them would make their writes fail), a socket is
// sent to without waiting, anything else is written once it is ready.
class StderrWithoutWaiting {
 public:
  StderrWithoutWaiting() {
    // A descriptor not opened for writing fails as a plain write would,
    // without waiting for room it never has; a pipe's read end opened again
    // for writing would even take the line into the pipe it reads.
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    writable_ = flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
    struct stat st;
    if (!writable_ || ::fstat(STDERR_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode)) {
      // Fails when the pipe has no reader: the write below then fails too.
      own_ = UniqueFd(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
  }

  // Whether a write that fails with EPIPE raised SIGPIPE: not a send that
  // asked it not to.
  bool raises_sigpipe() const { return !socket_ || !sent_; }

  // What write(2) would give, or -1 with EAGAIN where it would wait.
  ssize_t write(const char* data, size_t size) {
    if (!writable_) {
      errno = EBADF;
      return -1;
    }
    if (own_) return ::write(own_.get(), data, size);
    sent_ = false;
    if (socket_) {
      const ssize_t n = ::send(STDERR_FILENO, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      sent_ = n >= 0 || errno != ENOTSOCK;
      if (sent_) return n;
    }
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0) {
      errno = EAGAIN;
      return -1;
    }
    return ::write(STDERR_FILENO, data, size);
  }

  // Waits a while for room.
  void wait_a_while() const {
    pollfd p{own_ ? own_.get() : STDERR_FILENO, POLLOUT, 0};
    (void)::poll(&p, 1, kWaitSliceMs);
  }

 private:
  bool writable_ = false;
  UniqueFd own_;
  bool socket_ = false;
  bool sent_ = false;  // the last write was a send
};

// Writes `text` from `done` on, moving `done` along: without `out`, as a
// plain write does; with it, without blocking, waiting for room while
// `keep_waiting` says so.
void write_all(std::string_view text, size_t& done, QuietPipe& quiet, StderrWithoutWaiting* out,
               bool (*keep_waiting)()) {
  while (done < text.size()) {
    // Without waiting, as much as a pipe takes whole (a longer write to a
    // blocking descriptor could wait again).
    const size_t chunk = out ? std::min<size_t>(text.size() - done, PIPE_BUF) : text.size() - done;
    const char* data = text.data() + done;
    const ssize_t n = out ? out->write(data, chunk) : ::write(STDERR_FILENO, data, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && out && keep_waiting()) {
      // Room is checked for again at least every slice, whatever the reader
      // does: a pipe can take a short line before poll says it has room.
      out->wait_a_while();
      continue;
    }
    if (n < 0 && errno == EPIPE && (!out || out->raises_sigpipe())) quiet.broke();
    return;
  }
}

}  // namespace

bool write_stderr_line(std::string_view text, bool (*keep_waiting)()) {
  const int saved_errno = errno;
  size_t done = 0;
  {
    QuietPipe quiet;  // its end may set errno: restored below, after it
    std::optional<StderrWithoutWaiting> out;
    if (keep_waiting) out.emplace();
    write_all(text, done, quiet, out ? &*out : nullptr, keep_waiting);
  }
  errno = saved_errno;
  return done == text.size();
}

}  // namespace marrowfin
