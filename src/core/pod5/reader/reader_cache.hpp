// The process-wide cache of open POD5 files, shared by every dataset.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pod5/reader/file_reader.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Settings that opening a file needs, read from the environment by the
// caller on its own thread, never by pool workers.
struct ReaderCacheOptions {
  uint64_t autoindex_limit = UINT64_MAX;
  bool prefetch = true;  // false when POD5_DISABLE_MMAP_OPEN is set
  std::shared_ptr<const SidecarSource> sidecar;  // handed to every file opened
};

// Reads the options from the environment; call on the thread that entered
// the library.
ReaderCacheOptions reader_cache_options_from_env();

// A shared reader of the file at `path`, opened once per process under its
// canonical path. Entries are keyed by canonical path and checked against
// the file's identity (device, inode, size, modification time) and against
// the cached reader's own check that its file was not rewritten in place: a
// file replaced or rewritten on disk is opened afresh, an unchanged one never
// twice. A newly
// opened file with at most `autoindex_limit` reads gets its read index at
// once (errors ignored). The cache's lock is held only for lookups and
// insertions, never during I/O. Readers stay cached until the process ends.
Result<std::shared_ptr<FileReader>> cached_reader(const std::string& path, const ReaderCacheOptions& options);

// cached_reader for a path already in canonical form (canonical_or_given).
Result<std::shared_ptr<FileReader>> cached_reader_at(const std::string& canonical,
                                                     const ReaderCacheOptions& options);

}  // namespace marrowfin
