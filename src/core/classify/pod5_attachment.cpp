/*
 * Turns a list of POD5 paths into open files plus an index from read id to where that read's
 * signal lies. Directories are expanded first, then the files are opened and searched for the
 * wanted reads, and the hits of each file are merged into one map. A file's position in the opened
 * list ties the steps together: index entries refer to files by it, and storage_order sorts by it.
 */
#include "core/classify/pod5_attachment.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/pod5/reader/indexed_reads.hpp"
#include "core/util/path_order.hpp"

namespace marrowfin {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The text after the last dot of a file name; a name whose only dot leads it
// (".pod5") has no extension.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

GeneralResult<std::vector<std::string>> pod5_entries(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return std::unexpected(GeneralError(IoError::from_errno(errno, dir)));
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) break;  // an entry that cannot be read ends the listing
    std::string_view name(entry->d_name);
    if (extension(name) != "pod5") continue;
    std::string child = dir;
    if (!child.empty() && child.back() != '/') child.push_back('/');
    child.append(name);
    out.push_back(std::move(child));
  }
  // readdir promises no order, yet the order fixes file positions and which file wins for a read
  // found twice, so the names are sorted.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  if (out.empty()) return std::unexpected(GeneralError(fmt::format("no .pod5 files in {}", dir)));
  return out;
}

}  // namespace

std::vector<size_t> storage_order(const Pod5Attachment& attachment, std::span<const std::optional<ReadId>> ids) {
  std::vector<std::pair<StorageKey, size_t>> kept;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!ids[i]) continue;
    auto it = attachment.index.find(*ids[i]);
    if (it == attachment.index.end()) continue;
    kept.emplace_back(storage_key(it->second), i);
  }
  // Only the key is compared, so reads with equal keys, such as two without rows in the same file,
  // may come out in either order.
  std::sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<size_t> positions(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) positions[i] = kept[i].second;
  return positions;
}

GeneralResult<std::vector<std::string>> expand_pod5_paths(std::span<const std::string> paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory is expanded too. A path it cannot
    // examine is passed on as given, not refused here.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      MF_TRY_ASSIGN(std::vector<std::string> entries, pod5_entries(path));
      for (auto& e : entries) out.push_back(std::move(e));
    } else {
      out.push_back(path);
    }
  }
  return out;
}

GeneralResult<Pod5Attachment> attach_pod5_files(std::span<const std::string> paths, std::span<const ReadId> wanted,
                                                const FileOpenOptions& options) {
  MF_TRY_ASSIGN(std::vector<std::string> expanded, expand_pod5_paths(paths));
  auto files = open_pod5_files_parallel(expanded, options);
  if (!files) return std::unexpected(GeneralError(files.error()));
  auto found = index_pod5_files_parallel(*files, wanted);
  if (!found) return std::unexpected(GeneralError(found.error()));

  Pod5Attachment attachment;
  size_t hits = 0;
  // An upper bound: a read found in two files counts twice here but takes one entry, so the map
  // does not rehash while it fills.
  for (const auto& list : *found) hits += list.size();
  attachment.index.reserve(hits);
  for (size_t f = 0; f < found->size(); ++f) {
    for (IndexedRead& read : (*found)[f]) {
      // A later file (or the same file listed again) replaces an earlier hit.
      attachment.index.insert_or_assign(
          read.read_id,
          AttachedRead{std::move(read.signal_rows), f, read.calibration_offset, read.calibration_scale});
    }
  }
  // Moved only after indexing, which reads the list; its order must not change, because
  // AttachedRead::file holds positions in it.
  attachment.files = std::move(*files);
  return attachment;
}

}  // namespace marrowfin
