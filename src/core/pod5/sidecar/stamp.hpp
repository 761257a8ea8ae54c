// What a sidecar file looked like before a rewrite, and the check just before
// the new content replaces it that nobody else wrote it meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/result.hpp"

namespace marrowfin {

struct FileTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;  // 0 to 999,999,999
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// The status of the sidecar path (symbolic links followed), or its absence.
// Device and inode are kept besides size and modification time: replacing a
// file by rename always changes them, so a rewrite within the time
// stamp's resolution that keeps the size is still seen.
struct SidecarStamp {
  bool exists = false;  // false: there was no file at the path
  uint64_t size = 0;
  std::optional<FileTime> modified;  // absent when the status time is not a valid instant
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A stamp of `path`. Only a missing file (ENOENT) gives the "absent" stamp;
// any other status error is Io, since a sidecar that exists but cannot be
// examined must not be taken for no sidecar.
Result<SidecarStamp> take_sidecar_stamp(const std::string& path);

// Success when `path` is still as `stamp` recorded it (still absent, or the
// same file with the same size and modification time). Otherwise, and when
// its status cannot be read, the Parse error "{} changed while it was being
// updated — ...".
Status check_sidecar_unchanged(const SidecarStamp& stamp, const std::string& path);

}  // namespace marrowfin
