#include "core/pod5/reader/reader_cache.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/pod5/reader/dataset_files.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/settings.hpp"

namespace marrowfin {
namespace {

// What tells one file at a path from another put there later (an atomic
// rename gives a new inode; a rewrite in place a new size or time).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

struct CacheEntry {
  FileIdentity identity;
  std::shared_ptr<FileReader> reader;
};

struct ReaderCache {
  std::mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;  // by canonical path
};

// Never destroyed: cached readers stay open and mapped until the process
// ends. Made when the library is loaded, before any thread can use it.
ReaderCache* g_cache = new ReaderCache();

ReaderCache& reader_cache() { return *g_cache; }

// A forked child starts with a cache of its own. The parent's readers may
// have been in use by its other threads at the fork (the cache's lock or a
// reader's own lock held, a table half read): the child opens the files
// again rather than wait on them. The parent's cache is left as it was,
// neither used nor destroyed.
void fresh_cache_in_child() { g_cache = new ReaderCache(); }

[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, &fresh_cache_in_child);

Result<std::shared_ptr<FileReader>> open_new(const std::string& key, const ReaderCacheOptions& options) {
  MF_TRY_ASSIGN(std::shared_ptr<FileReader> reader,
                FileReader::open(key, FileOpenOptions{options.prefetch, options.sidecar}));
  autoindex(*reader, options.autoindex_limit);
  return reader;
}

}  // namespace

ReaderCacheOptions reader_cache_options_from_env() {
  load_process_settings();
  return ReaderCacheOptions{autoindex_limit(), !mmap_open_prefetch_disabled(), nullptr};
}

Result<std::shared_ptr<FileReader>> cached_reader(const std::string& path,
                                                  const ReaderCacheOptions& options) {
  return cached_reader_at(canonical_or_given(path), options);
}

Result<std::shared_ptr<FileReader>> cached_reader_at(const std::string& key,
                                                     const ReaderCacheOptions& options) {
  std::optional<FileIdentity> identity = identity_of(key);
  // A file that cannot be examined is opened (which reports why it cannot)
  // but never cached: there is nothing to tell a later file apart by.
  if (!identity) return open_new(key, options);

  ReaderCache& cache = reader_cache();
  std::shared_ptr<FileReader> found;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.identity == *identity) found = it->second.reader;
  }
  // Asked outside the lock: the check reads the map, and the file system
  // once it sees a change.
  if (found && found->unchanged()) return found;
  MF_TRY_ASSIGN(std::shared_ptr<FileReader> opened, open_new(key, options));
  std::lock_guard lock(cache.mutex);
  CacheEntry& entry = cache.entries[key];
  // Another thread may have opened the same file meanwhile: the first
  // insertion wins and this reader is released. An entry for an earlier
  // file at this path, or the one found rewritten in place above, is
  // replaced; datasets that hold it keep it, whole and mapped, and are told
  // that it changed when they read it.
  if (entry.reader && entry.identity == *identity && entry.reader != found) return entry.reader;
  entry = CacheEntry{*identity, opened};
  return opened;
}

}  // namespace marrowfin
