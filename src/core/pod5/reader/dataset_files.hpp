// Turning the inputs of a dataset into the list of its files.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/util/result.hpp"

namespace marrowfin {

// Appends the files that `path` names to `out`: the path itself when it is
// not a directory (or cannot be examined), else the entries whose names end
// with `suffix`, in listing order, descending into subdirectories (followed
// through symbolic links) when `recursive`. A directory is entered at most
// once per call, so a link loop ends. Paths found before a failure stay.
std::expected<void, IoError> collect_files(const std::string& path, bool recursive, std::string_view suffix,
                                           std::vector<std::string>& out);

// The path made absolute with every link, "." and ".." resolved, or the
// path as given when that fails.
std::string canonical_or_given(const std::string& path);

// Inserts the canonical form of `path`; true when it was not there yet.
bool insert_canonical_path(std::unordered_set<std::string>& seen, const std::string& path);

// A file-name pattern as a suffix: every leading "*" stripped.
std::string_view pattern_suffix(std::string_view pattern);

// "[\"a\", \"b\"]": each input quoted, with backslashes, double quotes and
// control characters escaped; invalid UTF-8 shown as U+FFFD.
std::string quoted_path_list(const std::vector<std::string>& paths);

// A file of a dataset: its path as listed, and its canonical form (the path
// as listed when it has none).
struct DatasetPath {
  std::string path;
  std::string canonical;
};

// Expands every input in order (stopping at the first scan failure, an Io
// error "scanning {input}: {error}"), sorts the result in path order, drops
// paths equal to the one before and second names of one file. InvalidState
// "no POD5 files found matching '{suffix}' in: [...]" when nothing is left.
// Canonical forms are resolved in parallel on the worker pool.
Result<std::vector<DatasetPath>> dataset_paths(const std::vector<std::string>& inputs, bool recursive,
                                               std::string_view suffix);

}  // namespace marrowfin
