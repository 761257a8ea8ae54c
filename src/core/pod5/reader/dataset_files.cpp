/*
 * Gathers candidate paths into one vector, input by input, and then narrows it. Repeats are
 * removed at three points: a directory by device and inode during a walk, equal paths after
 * sorting, and other names of one file by canonical path. Walks run one after another on the
 * calling thread; only the resolving of links is spread over workers.
 */
#include "core/pod5/reader/dataset_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "core/util/parallel.hpp"
#include "core/util/path_order.hpp"
#include "core/util/quote.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {
namespace {

// Inode numbers repeat across file systems, so only the pair tells directories apart.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

struct DirIdHash {
  size_t operator()(const DirId& d) const noexcept {
    // The inode is multiplied before the xor: with a plain xor, pairs of equal numbers such as (5,
    // 5) and (6, 6) would all hash alike.
    return std::hash<uint64_t>()(static_cast<uint64_t>(d.ino) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(d.dev));
  }
};

using VisitedDirs = std::unordered_set<DirId, DirIdHash>;

// stat() following links; false when the path cannot be examined (a path
// with a NUL byte names no file).
bool stat_path(const std::string& path, struct stat& st) {
  // c_str() would end at the NUL, and stat would examine the shorter path: "a" for "a\0b".
  if (path.find('\0') != std::string::npos) return false;
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::expected<void, IoError> walk_directory(const std::string& dir, const struct stat& dir_stat,
                                            bool recursive, std::string_view suffix,
                                            std::vector<std::string>& out, VisitedDirs& visited) {
  // A directory reached a second time (through a link loop, or two links to
  // one directory) is not listed again.
  if (!visited.insert({dir_stat.st_dev, dir_stat.st_ino}).second) return {};
  // Stays open while subdirectories are walked, so a walk holds one descriptor per level of depth.
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return std::unexpected(IoError::from_errno(errno));
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells which. It is
    // cleared every round because a stat_path in the loop may have left it set.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(IoError::from_errno(errno));
      return {};
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    std::string child = join(dir, name);
    // A regular file needs no stat: only directories, links and entries of
    // unknown kind may lead into a directory.
    struct stat st;
    // A broken link fails stat_path and goes on to the suffix test, so it can still be listed.
    if (entry->d_type != DT_REG && stat_path(child, st) && S_ISDIR(st.st_mode)) {
      if (recursive) {
        auto walked = walk_directory(child, st, recursive, suffix, out, visited);
        // One subdirectory that cannot be read ends the whole walk with its error.
        if (!walked) return walked;
      }
      // A directory is not listed itself, even when its name ends with the suffix.
      continue;
    }
    if (utf8::valid(name) && name.ends_with(suffix)) out.push_back(std::move(child));
  }
}

}  // namespace

std::expected<void, IoError> collect_files(const std::string& path, bool recursive, std::string_view suffix,
                                           std::vector<std::string>& out) {
  struct stat st;
  if (!stat_path(path, st) || !S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return {};
  }
  // Fresh for each call: two inputs that overlap both list the shared files, and dataset_paths
  // drops the repeats.
  VisitedDirs visited;
  return walk_directory(path, st, recursive, suffix, out, visited);
}

std::string canonical_or_given(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return path;
  // With a null buffer realpath allocates the result by malloc, hence std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

bool insert_canonical_path(std::unordered_set<std::string>& seen, const std::string& path) {
  return seen.insert(canonical_or_given(path)).second;
}

std::string_view pattern_suffix(std::string_view pattern) {
  // "*.pod5" gives ".pod5"; "**" gives an empty suffix, which fits every name. A later star stays
  // as a literal character. The result points into the pattern's own characters.
  size_t stars = pattern.find_first_not_of('*');
  return stars == std::string_view::npos ? std::string_view() : pattern.substr(stars);
}

std::string quoted_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, utf8::replace_invalid(paths[i]));
  }
  out += ']';
  return out;
}

Result<std::vector<DatasetPath>> dataset_paths(const std::vector<std::string>& inputs, bool recursive,
                                               std::string_view suffix) {
  std::vector<std::string> found;
  for (const std::string& input : inputs) {
    auto collected = collect_files(input, recursive, suffix, found);
    if (!collected) {
      std::string text = fmt::format("scanning {}: {}", utf8::replace_invalid(input), collected.error().message());
      return fail(err::Io{IoError::made(IoError::Kind::Other, std::move(text))});
    }
  }
  if (found.size() >= 2) {
    // std::unique compares neighbours only, so equal paths must be brought together first.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return path_less(a, b); });
    auto last = std::unique(found.begin(), found.end(),
                            [](const std::string& a, const std::string& b) { return path_equal(a, b); });
    found.erase(last, found.end());
  }
  // Resolving links costs a few system calls per path: done in parallel,
  // then the first path of each canonical file is kept in list order.
  std::vector<std::string> canonical(found.size());
  // Each call writes only its own element of a vector already at full size, so no lock is needed.
  parallel_for_index(found.size(), [&](size_t i) { canonical[i] = canonical_or_given(found[i]); });
  std::unordered_set<std::string> seen;
  std::vector<DatasetPath> kept;
  kept.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    // The set copies the canonical path, which leaves the original free to be moved into the kept
    // entry.
    if (seen.insert(canonical[i]).second) kept.push_back({std::move(found[i]), std::move(canonical[i])});
  }
  // Reached only with no inputs or with directories that held no match: an input that is not a
  // directory is listed even when it does not exist.
  if (kept.empty()) {
    return fail(err::InvalidState{fmt::format("no POD5 files found matching '{}' in: {}", utf8::replace_invalid(suffix),
                                              quoted_path_list(inputs))});
  }
  return kept;
}

}  // namespace marrowfin
