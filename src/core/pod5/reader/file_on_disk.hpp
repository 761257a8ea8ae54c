// Which file a path names on disk, and its length: what tells the file a
// reader opened from one put at its path later, or the same file rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/util/result.hpp"

namespace marrowfin {

struct FileOnDisk {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  bool same_file(const FileOnDisk& other) const { return device == other.device && inode == other.inode; }
  friend bool operator==(const FileOnDisk&, const FileOnDisk&) = default;
};

// The open descriptor's file (fstat); Io with the system's error.
Result<FileOnDisk> file_on_disk(int fd);

// The file `path` names, symbolic links followed (stat); nothing when its
// status cannot be read (gone, a NUL byte in the path, no permission).
std::optional<FileOnDisk> file_at(const std::string& path);

}  // namespace marrowfin
