#include "core/util/absolute_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace marrowfin {

std::expected<std::string, int> absolute_path(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  // glibc sizes the buffer itself: no PATH_MAX limit on the directory.
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return std::unexpected(errno);
  std::string dir(cwd.get());
  if (path == ".") return dir;
  if (!dir.ends_with('/')) dir.push_back('/');
  return dir + path;
}

std::string absolute_path_or_given(const std::string& path) { return absolute_path(path).value_or(path); }

}  // namespace marrowfin
