// The directory that holds sidecars, looked at once for all of them.
//
// A sidecar is put in place by a rename (build_index does so, as does any
// writer that renames a finished file into place), removed or created only
// through an entry of its directory, and each of these gives the directory
// new modification and change times. So while a directory shows the times
// it showed at an earlier look, every sidecar in it lies as it lay then and
// none needs a look of its own. A sidecar written over in place changes no
// entry: it is seen only once the directory changes for another reason, or
// while the directory is too recently changed to prove anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/shared_slot.hpp"

namespace marrowfin {

// Which directory a look found at the path, and its times.
struct DirectoryState {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const DirectoryState&, const DirectoryState&) = default;
};

// A directory's times prove that no entry changed after a look only when
// they are older than the look by more than any file system's time-stamp
// granularity: an entry changed just after the look could otherwise be
// stamped with the very times the look saw (as git treats a "racily clean"
// index entry). `now_ns` is the real-time clock, which the kernel stamps
// with, read before the look.
inline constexpr int64_t kDirectoryTimesSettle_ns = 1'000'000'000;
bool directory_times_prove(const DirectoryState& state, int64_t now_ns);

class SidecarDirectory {
 public:
  explicit SidecarDirectory(std::string path) : path_(std::move(path)) {}
  SidecarDirectory(const SidecarDirectory&) = delete;
  SidecarDirectory& operator=(const SidecarDirectory&) = delete;

  const std::string& path() const { return path_; }

  // Looks at the directory now (one stat) and returns the generation of what
  // it shows. A sidecar in it found by a stat made after a look that
  // returned `g` lies as it did at that stat for as long as later looks
  // return `g`. 0 proves nothing (the directory cannot be looked at, or its
  // times are too recent): its sidecars must be looked at one by one.
  // Generations are never reused, across directories either.
  uint64_t look() const;

 private:
  struct Seen {
    DirectoryState state;
    uint64_t generation = 0;
    bool proves = false;
  };
  std::string path_;
  SharedSlot<Seen> seen_;
};

// The directory of the file at `file_path` (an absolute path): one object
// per directory path in the process while any reader uses it, so that every
// file there shares its looks.
std::shared_ptr<const SidecarDirectory> sidecar_directory_of(std::string_view file_path);

}  // namespace marrowfin
