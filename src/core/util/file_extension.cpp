/*
 * Tests a path's extension without regard to locale: the directory part goes first, so that a dot
 * in a folder name does not count, and the rest is compared with only ASCII letters folded.
 */
#include "core/util/file_extension.hpp"

namespace marrowfin {

bool has_extension_ignoring_case(std::string_view path, std::string_view ext) {
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view found = name.substr(dot + 1);
  // `ext` comes without its dot: "b.tar.GZ" leaves "GZ", which matches "gz".
  if (found.size() != ext.size()) return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(found[i]) != lower(ext[i])) return false;
  }
  return true;
}

}  // namespace marrowfin
