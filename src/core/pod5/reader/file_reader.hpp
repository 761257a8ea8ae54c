// FileReader: one open POD5 file, mapped read-only for its whole life, with
// lazily filled caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>

#include "core/pod5/footer.hpp"
#include "core/pod5/read_origin.hpp"
#include "core/pod5/ipc/arrow_reader.hpp"
#include "core/pod5/reader/file_on_disk.hpp"
#include "core/pod5/reader/mapped_file.hpp"
#include "core/pod5/run_info.hpp"
#include "core/pod5/run_lookup.hpp"
#include "core/pod5/reader/batch_row_runs.hpp"
#include "core/pod5/reader/sidecar_directory.hpp"
#include "core/pod5/reader/sidecar_view.hpp"
#include "core/util/absolute_path.hpp"
#include "core/util/once.hpp"
#include "core/util/shared_slot.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

struct SignalLocator;  // ipc/native_reader.hpp
class ReadIndex;       // read_index.hpp
class SidecarSource;   // sidecar_source.hpp
class FileReadsTable;  // reads_batches.hpp

// The reads table's read ids summed as keyed hashes of (id, place), and its
// row count: what a sidecar's index is compared with (index_places.cpp).
struct PlaceFingerprint {
  uint64_t sum = 0;
  uint64_t rows = 0;
};

// A byte range inside the map.
struct ByteSpan {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// How a file is opened, for callers that read the environment themselves.
struct FileOpenOptions {
  FileOpenOptions() = default;
  explicit FileOpenOptions(bool prefetch_head, std::shared_ptr<const SidecarSource> source = nullptr)
      : prefetch(prefetch_head), sidecar(std::move(source)) {}

  bool prefetch = true;  // read head and trailer before mapping; off under POD5_DISABLE_MMAP_OPEN
  // Where the file's sidecar hints and persisted index come from; none: the
  // file counts as having no sidecar.
  std::shared_ptr<const SidecarSource> sidecar;
};

class FileReader {
 public:
  // Opens `path` read-only, maps it whole, checks the signature and footer
  // (refusing one that lists the reads, signal or run-information table
  // twice, naming the file) and decodes the run-information table. Runs on
  // the caller's thread.
  static Result<std::shared_ptr<FileReader>> open(const std::string& path);
  // The same with the options given, never read from the environment: for
  // pool workers, which must not read it.
  static Result<std::shared_ptr<FileReader>> open(const std::string& path, const FileOpenOptions& options);

  const Footer& footer() const { return footer_; }
  const std::vector<RunInfo>& run_infos() const { return run_infos_; }
  // Positions in run_infos() by acquisition id: how a read's run is found.
  const RunLookup& run_lookup() const { return run_lookup_; }
  // The path as given at open: what messages show.
  const std::optional<std::string>& path() const { return path_; }
  // The path made absolute against the directory current at open: where the
  // file's sidecars lie, and how it is named again later, whatever the
  // working directory becomes meanwhile.
  const std::optional<std::string>& absolute_path() const { return absolute_path_; }
  const uint8_t* data() const { return map_->data(); }
  uint64_t size() const { return map_->size(); }
  const std::shared_ptr<const MappedFile>& map() const { return map_; }

  // Io "{name} changed size while it was being read" once the file is seen
  // to have been cut short (a read of the map faulted past its end) or
  // rewritten in place with another length; Io "{name} changed while it was
  // being read" when it was rewritten in place with the same length. A
  // rewrite is seen by the map's last bytes: a POD5 file ends in its footer
  // and a section marker of its own, so another file written over this one
  // shows other bytes there. What the map gives may then be anything. Once
  // seen, every later call fails the same way. Cheap enough for every row:
  // the file system is asked only once a rewrite is seen.
  Status unchanged() const;
  // `result`, or the error of unchanged() when the file changed.
  template <class T>
  Result<T> unless_changed(Result<T>&& result) const {
    if (auto intact = unchanged(); !intact) return std::unexpected(std::move(intact.error()));
    return std::move(result);
  }

  // Success when `path` still names the file this reader opened, unchanged
  // (device, inode and size as at open, and unchanged()); otherwise
  // InvalidState saying it was replaced or changed since. Checked before a
  // file is written beside it.
  Status still_at(const std::string& path) const;

  // The path for messages: invalid UTF-8 replaced by U+FFFD, or
  // "<unknown POD5>" without a path.
  std::string display_name() const;

  // This file as the records it hands out remember it: one shared value,
  // so that a record read here is recognised by its pointer alone.
  const std::shared_ptr<const ReadOrigin>& origin() const { return origin_; }

  // The signal table's bytes: MissingField "signal table", or InvalidFooter
  // when the entry reaches past the end of the file.
  Result<ByteSpan> signal_table_span() const;

  // An Arrow IPC file reader over an embedded table, zero-copy over the map
  // (the buffers it hands out keep the map alive). `columns` projects (see open_ipc_table).
  Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_embedded_table(
      const EmbeddedFile& entry, const std::optional<std::vector<int>>& columns = std::nullopt) const;

  // The first footer entry of the reads table, or MissingField "reads table".
  Result<const EmbeddedFile*> reads_table_entry() const;

  // The source given at open, or null.
  const SidecarSource* sidecar_source() const { return sidecar_.get(); }

  // What the reader took from its sidecar, as the sidecar at its path now
  // is: the kept view while the same sidecar lies there (or still none),
  // else a fresh, empty one that replaces it. Looks at the sidecar's
  // directory (one stat, or none when the calling thread's SidecarLooks
  // looked at it already), and at the sidecar itself only when the
  // directory cannot prove it unchanged since the view was last found to
  // hold; without a sidecar source, never.
  std::shared_ptr<const SidecarView> sidecar_view() const;
  // The directory of the file's sidecar; null when no sidecar can be bound
  // to the file.
  std::shared_ptr<const SidecarDirectory> sidecar_directory() const;

  // Compute-once caches (mutable: filling a cache does not change the file).
  mutable StoreOnce<std::shared_ptr<const FileReadsTable>> reads_table_cell;
  // Filled on the first successful pass only: a sidecar loaded whole on
  // every call (design, label and score lookups) then hashes its own index
  // and not the reads table again.
  mutable StoreOnce<PlaceFingerprint> place_fingerprint_cell;

  FileReader(Footer footer, std::vector<RunInfo> run_infos, std::optional<std::string> path,
             std::shared_ptr<const MappedFile> map, std::shared_ptr<const SidecarSource> sidecar = nullptr,
             std::optional<FileOnDisk> on_disk = std::nullopt)
      : footer_(std::move(footer)),
        run_infos_(std::move(run_infos)),
        run_lookup_(run_infos_),
        path_(std::move(path)),
        absolute_path_(path_ ? std::optional(absolute_path_or_given(*path_)) : std::nullopt),
        map_(std::move(map)),
        sidecar_(std::move(sidecar)),
        origin_(std::make_shared<const ReadOrigin>(ReadOrigin{footer_.file_identifier, display_name()})),
        on_disk_(on_disk) {}

 private:
  enum class Change : uint8_t { None, Size, Content };
  Change look_for_change() const;

  // Where the sidecar lies, and its directory: fixed for the reader's life.
  struct SidecarPlace {
    std::string path;
    std::shared_ptr<const SidecarDirectory> directory;
  };
  const std::optional<SidecarPlace>& sidecar_place() const;

  Footer footer_;
  std::vector<RunInfo> run_infos_;
  RunLookup run_lookup_;
  std::optional<std::string> path_;
  std::optional<std::string> absolute_path_;
  std::shared_ptr<const MappedFile> map_;
  std::shared_ptr<const SidecarSource> sidecar_;
  std::shared_ptr<const ReadOrigin> origin_;
  std::optional<FileOnDisk> on_disk_;  // the opened file, when known
  mutable ComputeOnce<std::optional<SidecarPlace>> sidecar_place_;
  SharedSlot<SidecarView> sidecar_view_;
  mutable std::atomic<Change> change_{Change::None};  // once seen, kept
};

// Reads the head and the trailer (with at most 1 MiB of footer) of an open
// POD5 file through its descriptor, before it is mapped; the bytes are
// discarded.
Status prefetch_head_and_footer(int fd);

}  // namespace marrowfin
