/*
 * Tells whether a sidecar changed between two moments. A caller takes a stamp before its work and
 * passes it to check_sidecar_unchanged just before replacing the file, which reads the status
 * again and compares. Absence is a state of its own, the default stamp, so a file created or
 * removed in between counts as a change.
 */
#include "core/pod5/sidecar/stamp.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace marrowfin {
namespace {

std::optional<SidecarStamp> stamp_of(const struct stat& st) {
  SidecarStamp s;
  s.exists = true;
  s.size = static_cast<uint64_t>(st.st_size);
  // A nanosecond part out of range leaves the time absent; two absent times compare equal, so the
  // other fields then decide.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
    s.modified = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint32_t>(st.st_mtim.tv_nsec)};
  s.device = static_cast<uint64_t>(st.st_dev);
  s.inode = static_cast<uint64_t>(st.st_ino);
  return s;
}

bool same_file_state(const SidecarStamp& a, const SidecarStamp& b) {
  return a.exists == b.exists && a.size == b.size && a.modified == b.modified && a.device == b.device &&
         a.inode == b.inode;
}

}  // namespace

Result<SidecarStamp> take_sidecar_stamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return SidecarStamp{};
    return fail(err::Io{IoError::from_errno(errno, path)});
  }
  return *stamp_of(st);
}

Status check_sidecar_unchanged(const SidecarStamp& stamp, const std::string& path) {
  struct stat st;
  std::optional<SidecarStamp> now;
  if (::stat(path.c_str(), &st) == 0) {
    now = stamp_of(st);
  } else if (errno == ENOENT) {
    // Equals a stamp taken when there was no file, so absent then and absent now passes.
    now = SidecarStamp{};
  }
  // A status that cannot be read at all counts as a change.
  if (now && same_file_state(stamp, *now)) return ok();
  return fail(err::Parse{fmt::format(
      "{} changed while it was being updated \u2014 another process (a demultiplexing run finishing, or a "
      "concurrent `build_index`) wrote it in the meantime. Refusing to overwrite, because that write may "
      "hold annotations or scores that exist nowhere else. Run `build_index` again.",
      path)});
}

}  // namespace marrowfin
