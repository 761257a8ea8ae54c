// A relative path pinned to the directory current now, so that an object
// which names its file again later (a sidecar beside it, a second open)
// finds it where it was opened, whatever the working directory becomes.
#pragma once

#include <expected>
#include <string>

namespace marrowfin {

// The current directory joined with a relative `path` ("." gives the
// directory itself); an absolute or empty path unchanged. Nothing is
// normalised and no link is resolved. The errno of getcwd when the current
// directory cannot be named.
std::expected<std::string, int> absolute_path(const std::string& path);

// absolute_path, or `path` as given when the current directory cannot be
// named.
std::string absolute_path_or_given(const std::string& path);

}  // namespace marrowfin
