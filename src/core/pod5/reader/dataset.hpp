// Dataset: POD5 files read as one, with reads routed to their files by id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/pod5/reader/dataset_files.hpp"
#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/reader_cache.hpp"
#include "core/pod5/reader/routing_map.hpp"
#include "core/pod5/reader/sidecar_looks.hpp"
#include "core/pod5/reader/signal_access.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/util/shared_slot.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

struct DatasetFile {
  std::string path;  // as the dataset lists it
  std::shared_ptr<FileReader> reader;
};

class Dataset {
 public:
  explicit Dataset(std::vector<DatasetFile> files);
  Dataset(const Dataset&) = delete;
  Dataset& operator=(const Dataset&) = delete;

  const std::vector<DatasetFile>& files() const { return files_; }

  // The directories of the files' sidecars. Each call below looks at each
  // of them once (SidecarCall) and at a file's sidecar itself only where
  // its directory changed or changed too recently to prove anything; a
  // caller that binds looks over them (SidecarCall) covers its own calls
  // into the files with the same looks.
  const SidecarDirectories& sidecar_directories() const { return sidecar_directories_; }

  // The runs of all files, files in list order and each file's run table in
  // order, keeping the first run of each acquisition id. Every record the
  // dataset hands out carries as run_info_index its run's position here.
  const std::vector<const RunInfo*>& run_infos() const { return run_infos_; }

  // The position in run_infos() of run `file_run_index` of file `file`'s
  // run table: the run with its acquisition id. An index that the file's
  // table does not hold (kNoRun among them) gives kNoRun, which names no run
  // of any dataset, so that it never names another file's run.
  uint32_t dataset_run_index(size_t file, uint32_t file_run_index) const;

  // The sum of the files' read counts, counted in parallel and not stored.
  // On failure the error of the earliest failing file in list order.
  Result<uint64_t> read_count() const;

  // Appends every read of every file, file by file in storage order; a batch
  // whose columns cannot be bound is decoded row by row by column name.
  // Errors come file by file, in order, as the rows are read.
  Status append_all_reads(std::vector<ReadData>& out) const;

  // Appends the records of every file's reads whose ids are in `ids`, files
  // in list order, each file's records grouped by batch (get_reads_indexed);
  // every file is searched for every id, files in parallel. The error of the
  // first failing file in list order.
  Status append_reads_with_ids(const std::unordered_set<ReadId>& ids, std::vector<ReadData>& out) const;

  // Built on first use; an id held by several files routes to the last of
  // them. A file's ids come from its resident index, else from its reads
  // table. The map is kept while every file's sidecar stays as it was at
  // the build; once one changed, the map is built again. A failed build is kept likewise: this and every
  // later call fail with InvalidState carrying the failure's message.
  Result<std::shared_ptr<const RoutingMap>> routing_map() const;

  // The index of the file that serves `read`. A record read from a file
  // is served by the file of its identifier (the very reader that handed it
  // out, else the first file with an equal identifier), whatever other
  // files hold its id; ReadFromOtherFile when no file has it. A record made
  // by hand is routed by its id (the routing map's errors; ReadNotFound
  // when no file holds it).
  Result<size_t> file_of(const SignalRequest& read) const;

  // Every read's samples, in input order: reads are assigned their files
  // (file_of), each file's rows fetched in one go and checked to carry the
  // read's id (all files first), then decoded in parallel file by file. The
  // error of the first read without a file comes before anything is
  // fetched. The routing map is built when a read needs it, and for an
  // empty list.
  Result<std::vector<DecodedSignal>> get_signals(std::span<const SignalRequest> reads,
                                                 uint64_t max_samples) const;

  // The first half of get_signals, for callers that make the output buffers
  // themselves: each file's reads, in file order, with their rows fetched
  // and checked (decode_planned_into decodes them). Errors as there.
  Result<std::vector<PlannedFileSignals>> plan_signals(std::span<const SignalRequest> reads,
                                                       uint64_t max_samples) const;

 private:
  using RoutingOutcome = std::variant<RoutingMap, std::string>;
  // A routing outcome and, per file, the sidecar (or its absence) beside
  // which the file's ids were taken: a newly built map may take them from
  // another source once it changed.
  struct Routing {
    RoutingOutcome outcome;
    std::vector<SidecarState> taken_beside;
  };
  Routing build_routing() const;
  bool still_holds(const Routing& routing) const;
  // The file of a record without an origin, by the map `routing` (fetched
  // once by the caller); on a miss, every file's resident index must be its
  // table's own.
  Result<size_t> file_by_id(const ReadId& id, const std::shared_ptr<const RoutingMap>& routing) const;
  std::optional<size_t> file_with_origin(const ReadOrigin& origin) const;
  // Records just read from file `file` get their dataset run positions.
  void to_dataset_runs(size_t file, std::span<ReadData> records) const;

  std::vector<DatasetFile> files_;
  SidecarDirectories sidecar_directories_;
  std::vector<const RunInfo*> run_infos_;  // into the files' run tables
  // Per file: its run table's positions in run_infos_.
  std::vector<std::vector<uint32_t>> dataset_run_of_;
  mutable SharedSlot<Routing> routing_;
  // Files by the origin their records carry, and by identifier (the first
  // file of each), to serve records read from them.
  std::unordered_map<const ReadOrigin*, size_t> by_origin_;
  std::unordered_map<std::string, size_t> by_identifier_;
};

// A failure met while reading the dataset's file listed as `path`, told as
// one of that file (in_file) so that it can be found among many. An I/O
// error is left as it is: a file that changed under its reader says so by
// its own name.
Pod5Error in_dataset_file(Pod5Error e, const std::string& path);

// Opens every path through the reader cache, in parallel; all are attempted
// and the error of the first failing path in list order is returned, told
// as one of that path (in_file).
Result<std::vector<DatasetFile>> open_dataset_files(const std::vector<DatasetPath>& paths,
                                                    const ReaderCacheOptions& options);

}  // namespace marrowfin
