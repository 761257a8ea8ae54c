#include "core/pod5/writer/pending_output.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "core/util/absolute_path.hpp"
#include "core/util/random.hpp"
#include "core/util/stderr_line.hpp"

namespace marrowfin {
namespace {

constexpr unsigned kMaxNameAttempts = 65536;
constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// What the exit needs of a pending output to remove its temporary file.
struct Entry {
  int directory;            // the pending output's own descriptor, closed only once the entry is gone
  std::string name;         // the temporary file's name in that directory
  std::string destination;  // absolute, for the line on standard error
  bool reported = false;    // report_if_discarded was called
};

struct Registry {
  std::atomic<uint64_t> counter{0};
  std::mutex mutex;
  std::map<uint64_t, Entry> entries;  // by id, so in the order of creation
  bool exiting = false;  // set by the process's exit: nothing is listed any more
};

// Never destroyed; made when the library is loaded.
Registry* g_registry = new Registry();

Registry& registry() { return *g_registry; }

// A forked child lists only its own pending outputs: the parent's belong to
// the parent, and its lock may have been copied held by a parent thread.
// Numbers go on from the parent's counter; the parent's registry is left as
// it was.
void fresh_registry_in_child() {
  auto* fresh = new Registry();
  fresh->counter.store(g_registry->counter.load());
  g_registry = fresh;
}

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &fresh_registry_in_child);

// The new entry's id; none once the process is exiting.
std::optional<uint64_t> register_entry(Entry entry) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.exiting) return std::nullopt;
  const uint64_t id = r.counter.fetch_add(1);
  r.entries.emplace(id, std::move(entry));
  return id;
}

[[maybe_unused]] const int exit_handler_registered = std::atexit(&end_pending_outputs_at_exit);

// SIGINT and SIGTERM held back while it lives: one that arrives meanwhile, at
// whichever thread, is only noted, and is raised again once the handling it
// replaced is restored. Blocking them in one thread would not do: the kernel
// hands a signal sent to the process to any thread that does not block it,
// and at exit daemon and output threads may still run.
class HeldSignals {
 public:
  HeldSignals() {
    struct sigaction noting {};
    noting.sa_handler = &note;
    noting.sa_flags = SA_RESTART;
    sigemptyset(&noting.sa_mask);
    for (size_t i = 0; i < kHeld.size(); ++i) {
      g_arrived[i] = 0;
      (void)::sigaction(kHeld[i], &noting, &previous_[i]);
    }
  }
  ~HeldSignals() {
    for (size_t i = 0; i < kHeld.size(); ++i) (void)::sigaction(kHeld[i], &previous_[i], nullptr);
    for (size_t i = 0; i < kHeld.size(); ++i)
      if (g_arrived[i]) raise_here(kHeld[i]);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  // Whether one has arrived since the signals were held back.
  static bool any_arrived() {
    for (size_t i = 0; i < kHeld.size(); ++i)
      if (g_arrived[i]) return true;
    return false;
  }

 private:
  static constexpr std::array<int, 2> kHeld = {SIGINT, SIGTERM};
  static inline volatile sig_atomic_t g_arrived[kHeld.size()] = {};
  static void note(int sig) {
    for (size_t i = 0; i < kHeld.size(); ++i)
      if (kHeld[i] == sig) g_arrived[i] = 1;
  }
  struct sigaction previous_[kHeld.size()];

  // Raises `sig` in this thread even where this thread blocks it (a signal
  // sent to the process while it was held may have been taken by another
  // thread): unblocked for the raise, it is handled before raise returns,
  // so a default action ends the process by it rather than leaving it
  // pending while the process exits with 0. The mask is then as it was.
  static void raise_here(int sig) {
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, sig);
    const bool unblocked = ::pthread_sigmask(SIG_UNBLOCK, &only, &before) == 0;
    (void)::raise(sig);
    if (unblocked) (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
};

// A path in double quotes with backslash escapes, as messages show paths.
std::string quoted_path(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string system_text(int code) { return IoError::from_errno(code).message(); }

std::unexpected<Pod5Error> io_failure(std::string text) {
  return fail(err::Io{IoError::made(IoError::Kind::Other, std::move(text))});
}

// "{system error} at path "{path}"".
std::string at_path_text(int code, const std::string& path) {
  return fmt::format("{} at path {}", system_text(code), quoted_path(path));
}

// The operating-system error `code` on `path`, told as `text`.
std::unexpected<Pod5Error> os_failure(int code, std::string path, std::string text) {
  return fail(err::Io{IoError::described(code, std::move(path), std::move(text))});
}

Result<std::string> random_name() {
  uint8_t bytes[6];
  std::string name = ".marfin-tmp-";
  // 62 * 4 = 248: bytes at or above it are drawn again, so every character
  // is equally likely.
  for (int i = 0; i < 6; ++i) {
    do {
      MF_TRY(random_bytes(&bytes[i], 1));
    } while (bytes[i] >= 248);
    name += kNameChars[bytes[i] % 62];
  }
  return name + ".partial";
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Why a file cannot be renamed onto `name` in `directory`, as an errno: the
// name ends the path in a directory (a trailing '/', ".", "..", or an
// existing directory; a symbolic link is replaced itself, so it is not
// followed), or its status cannot be read for another reason than its
// absence. 0 when the name is free or holds a file.
int unusable_destination(int directory, const std::string& name) {
  if (name.empty()) return EISDIR;
  struct stat st;
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  return S_ISDIR(st.st_mode) ? EISDIR : 0;
}

}  // namespace

unsigned new_file_mode() {
  // Read the umask without changing it (umask(2) would race other threads).
  unsigned mask = 077;  // unknown: keep the file private
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned value;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = value & 0777;
        break;
      }
    }
    std::fclose(f);
  }
  return 0644u & ~mask;
}

std::string discarded_line(const std::string& destination, DiscardedWhen when) {
  return fmt::format(
      "marrowfin: discarded the unfinished write of {} {}: its Writer was never closed, so the destination is "
      "left as it was; close each Writer, or use it in a `with` block, to have its file written\n",
      quoted_path(destination), when == DiscardedWhen::AtExit ? "at exit" : "when it was collected");
}

void end_pending_outputs_at_exit() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.exiting = true;
  if (r.entries.empty()) return;
  HeldSignals held;
  // Each line waits for room on standard error until a signal held back
  // arrives; from then on a line that cannot be written at once is given
  // up, so the files still there are removed and the signal ends the
  // process promptly, even with standard error blocked for good.
  auto until_a_signal = [] { return !HeldSignals::any_arrived(); };
  for (const auto& [id, entry] : r.entries) {
    (void)::unlinkat(entry.directory, entry.name.c_str(), 0);
    if (entry.reported)
      (void)write_stderr_line(discarded_line(entry.destination, DiscardedWhen::AtExit), until_a_signal);
  }
  r.entries.clear();
  lock.unlock();  // before a signal held back is raised
}

bool unregister_pending_output(uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.erase(id) != 0;
}

bool pending_output_registered(uint64_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.contains(id);
}

size_t pending_output_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

Result<PendingOutput> PendingOutput::create(const std::string& destination) {
  namespace fs = std::filesystem;
  // The empty path names no file, as open(2) says.
  if (destination.empty()) return fail(err::Io{IoError::on_file(ENOENT, destination)});
  fs::path dest(destination);
  const std::string dir_given = dest.has_parent_path() ? dest.parent_path().string() : std::string(".");
  // Named after the destination, as the failure of an open(2) of it would be.
  auto creation_error = [&](int code, const std::string& text) {
    return os_failure(code, destination,
                      fmt::format("cannot create a temporary file in {}: {}", dir_given, text));
  };

  auto absolute = absolute_path(dir_given);
  if (!absolute) return creation_error(absolute.error(), system_text(absolute.error()));
  const std::string dir = std::move(*absolute);

  PendingOutput out;
  out.destination_ = destination;
  out.file_name_ = dest.filename().string();

  MF_TRY_ASSIGN(std::string name, random_name());
  out.directory_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.directory_) {
    const int code = errno;
    return creation_error(code, at_path_text(code, join(dir, name)));
  }
  // A destination the commit's rename could never replace is refused now,
  // before the producer does its work, and before any file is made.
  if (int code = unusable_destination(out.directory_.get(), out.file_name_))
    return fail(err::Io{IoError::on_file(code, destination)});

  for (unsigned attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (attempt == kMaxNameAttempts)
        return io_failure(fmt::format(
            "cannot create a temporary file in {}: too many temporary files exist at path {}", dir_given,
            quoted_path(dir)));
      MF_TRY_ASSIGN(name, random_name());
    }
    int fd = ::openat(out.directory_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.file_ = UniqueFd(fd);
      break;
    }
    if (errno == EEXIST) continue;
    const int code = errno;
    return creation_error(code, at_path_text(code, join(dir, name)));
  }
  out.temporary_name_ = name;
  out.temporary_path_ = join(dir, name);
  out.shown_destination_ = join(dir, out.file_name_);
  auto id = register_entry({out.directory_.get(), name, out.shown_destination_});
  if (!id) {
    // Made after the exit removed the others: nothing would remove it.
    (void)::unlinkat(out.directory_.get(), name.c_str(), 0);
    return io_failure(fmt::format("cannot create a temporary file in {}: the process is exiting", dir_given));
  }
  out.id_ = *id;
  out.pending_ = true;
  return out;
}

PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : destination_(std::move(other.destination_)),
      file_name_(std::move(other.file_name_)),
      temporary_path_(std::move(other.temporary_path_)),
      temporary_name_(std::move(other.temporary_name_)),
      shown_destination_(std::move(other.shown_destination_)),
      directory_(std::move(other.directory_)),
      file_(std::move(other.file_)),
      id_(other.id_),
      pending_(std::exchange(other.pending_, false)),
      reported_(other.reported_) {}

PendingOutput::~PendingOutput() {
  if (pending_) end_quietly();
}

void PendingOutput::end_quietly() {
  pending_ = false;
  // Unlisted, the exit has removed the file already: the name may be
  // another's by now.
  if (unregister_pending_output(id_)) (void)::unlinkat(directory_.get(), temporary_name_.c_str(), 0);
  file_ = UniqueFd();
}

Result<UniqueFd> PendingOutput::reopen() const {
  auto failure = [&](int code) {
    return os_failure(code, temporary_path_, at_path_text(code, temporary_path_));
  };
  UniqueFd fd(::openat(directory_.get(), temporary_name_.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return failure(errno);
  struct stat mine, theirs;
  if (::fstat(file_.get(), &mine) != 0 || ::fstat(fd.get(), &theirs) != 0) return failure(errno);
  if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    return io_failure(
        fmt::format("original tempfile has been replaced at path {}", quoted_path(temporary_path_)));
  return fd;
}

Status PendingOutput::commit() {
  if (!pending_) return fail(err::WriterFinalized{});
  pending_ = false;
  auto fail_and_clean = [&](std::unexpected<Pod5Error> e) {
    if (unregister_pending_output(id_)) (void)::unlinkat(directory_.get(), temporary_name_.c_str(), 0);
    file_ = UniqueFd();
    return e;
  };

  // The mode of the file being replaced, else the default for a new file.
  // The bits go to the held descriptor: a path could have been swapped for a
  // symbolic link to another file meanwhile.
  struct stat st;
  unsigned mode = ::fstatat(directory_.get(), file_name_.c_str(), &st, 0) == 0 ? (st.st_mode & 07777)
                                                                              : new_file_mode();
  // Every failure names the destination: the temporary file is the
  // library's business, the destination the caller's.
  while (::fchmod(file_.get(), mode) != 0) {
    if (errno != EINTR) return fail_and_clean(fail(err::Io{IoError::on_file(errno, destination_)}));
  }
  // The content must be on stable storage before the name points at it.
  while (::fsync(file_.get()) != 0) {
    if (errno != EINTR) return fail_and_clean(fail(err::Io{IoError::on_file(errno, destination_)}));
  }
  if (::renameat(directory_.get(), temporary_name_.c_str(), directory_.get(), file_name_.c_str()) != 0) {
    const int code = errno;
    return fail_and_clean(os_failure(
        code, destination_,
        fmt::format("cannot move the completed file into place at {}: {}", destination_, system_text(code))));
  }
  // Make the rename itself durable. The file is in place whatever happens
  // here, so a directory that cannot be flushed is not a failed commit.
  (void)::fsync(directory_.get());
  file_ = UniqueFd();
  unregister_pending_output(id_);
  return ok();
}

Status PendingOutput::discard() {
  if (!pending_) return fail(err::WriterFinalized{});
  pending_ = false;
  // Unlisted, the exit has removed the file already: nothing is left to do,
  // and the name may be another's by now.
  if (!unregister_pending_output(id_)) {
    file_ = UniqueFd();
    return ok();
  }
  int removed = ::unlinkat(directory_.get(), temporary_name_.c_str(), 0);
  int code = errno;
  file_ = UniqueFd();
  if (removed != 0) return os_failure(code, temporary_path_, at_path_text(code, temporary_path_));
  return ok();
}

void PendingOutput::report_if_discarded() {
  if (!pending_ || reported_) return;
  reported_ = true;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.entries.find(id_); it != r.entries.end()) it->second.reported = true;
}

Status PendingOutput::discard_unfinished(DiscardedWhen when) {
  const bool report = pending_ && reported_;
  Status done = discard();
  if (report) (void)write_stderr_line(discarded_line(shown_destination_, when));
  return done;
}

}  // namespace marrowfin
