#include "core/pod5/reader/sidecar_directory.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace marrowfin {
namespace {

int64_t nanoseconds(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// Process-wide, so that no two looks of any directories share a generation.
std::atomic<uint64_t> g_last_generation{0};

struct Directories {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<const SidecarDirectory>> by_path;
  size_t sweep_at = 64;  // entries whose directories are gone are dropped when the map reaches this size
};

// Never destroyed. A forked child starts with a map of its own, as the
// parent's lock may have been held by a thread the child does not have; the
// directories its readers hold keep serving them.
Directories* g_directories = new Directories();

void fresh_directories_in_child() { g_directories = new Directories(); }

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &fresh_directories_in_child);

}  // namespace

bool directory_times_prove(const DirectoryState& state, int64_t now_ns) {
  const int64_t settled = now_ns - kDirectoryTimesSettle_ns;
  return state.mtime_ns < settled && state.ctime_ns < settled;
}

uint64_t SidecarDirectory::look() const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);  // before the stat: no stamp made after it is older
  struct stat st;
  if (path_.find('\0') != std::string::npos || ::stat(path_.c_str(), &st) != 0) return 0;
  const DirectoryState state{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  std::shared_ptr<const Seen> seen = seen_.load();
  if (seen && seen->proves && seen->state == state) return seen->generation;
  // Changed, or too recent to prove anything at the last look: a new
  // generation, which proves once the times are old enough now.
  auto fresh = std::make_shared<const Seen>(
      Seen{state, g_last_generation.fetch_add(1, std::memory_order_relaxed) + 1,
           directory_times_prove(state, nanoseconds(now))});
  // Another thread may have put its own look first: it was made before this
  // returns, so it serves as well.
  std::shared_ptr<const Seen> held = seen_.replace(seen, std::move(fresh));
  return held->proves ? held->generation : 0;
}

std::shared_ptr<const SidecarDirectory> sidecar_directory_of(std::string_view file_path) {
  const size_t slash = file_path.rfind('/');
  std::string dir(slash == std::string_view::npos ? std::string_view(".")
                  : slash == 0                    ? std::string_view("/")
                                                  : file_path.substr(0, slash));
  Directories& directories = *g_directories;
  std::lock_guard lock(directories.mutex);
  std::weak_ptr<const SidecarDirectory>& entry = directories.by_path[dir];
  std::shared_ptr<const SidecarDirectory> live = entry.lock();
  if (live) return live;
  live = std::make_shared<const SidecarDirectory>(dir);
  entry = live;
  if (directories.by_path.size() >= directories.sweep_at) {
    std::erase_if(directories.by_path, [](const auto& e) { return e.second.expired(); });
    directories.sweep_at = std::max<size_t>(64, 2 * directories.by_path.size());
  }
  return live;
}

}  // namespace marrowfin
