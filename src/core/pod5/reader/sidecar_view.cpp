/*
 * Describes what lies at a sidecar path as a value that can be compared with an earlier one, with
 * a second stat only when the path is a link.
 */
#include "core/pod5/reader/sidecar_view.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/pod5/ipc/native_reader.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"

namespace marrowfin {

SidecarState sidecar_state_at(const std::string& path) {
  SidecarState state;
  // c_str() would end at the NUL and name another file.
  if (path.find('\0') != std::string::npos) return state;
  struct stat st;
  int looked = ::lstat(path.c_str(), &st);
  if (looked == 0 && S_ISLNK(st.st_mode)) {
    state.linked = true;
    looked = ::stat(path.c_str(), &st);
  }
  if (looked != 0) {
    // A dangling link ends here with linked set and error 0; EACCES, say, is kept, so that
    // unreadable differs from absent.
    if (errno != ENOENT) state.error = errno;
    return state;
  }
  state.present = true;
  state.device = static_cast<uint64_t>(st.st_dev);
  state.inode = static_cast<uint64_t>(st.st_ino);
  state.size = static_cast<int64_t>(st.st_size);
  state.mtime_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  state.mtime_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  state.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
  state.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
  return state;
}

SidecarView::SidecarView(const SidecarState& state, uint64_t generation) : state_(state), found_in_(generation) {}
SidecarView::~SidecarView() = default;

}  // namespace marrowfin
