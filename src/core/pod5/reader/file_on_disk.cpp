/*
 * Reduces a stat result to device, inode and length, so that an open descriptor and a path can be
 * compared as files.
 */
#include "core/pod5/reader/file_on_disk.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace marrowfin {
namespace {

FileOnDisk from_status(const struct stat& st) {
  // st_size is signed: a negative length becomes 0, not a huge unsigned one.
  return FileOnDisk{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : uint64_t{0}};
}

}  // namespace

Result<FileOnDisk> file_on_disk(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(err::Io{IoError::from_errno(errno)});
  return from_status(st);
}

std::optional<FileOnDisk> file_at(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return from_status(st);
}

}  // namespace marrowfin
