/*
 * Presents a list of opened files as one collection of reads, with run indexes renumbered across
 * the files. A read is traced to its file by the origin it carries or, without one, by a map from
 * read id to file. The constructor fixes the run numbering and the origin lookups; the id map is
 * built on first need, kept in routing_ and rebuilt when a file's sidecar state differs from the
 * one recorded with it. Signal requests are grouped by file, planned and decoded per file, then
 * put back in request order.
 */
#include "core/pod5/reader/dataset.hpp"

#include <atomic>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "core/util/parallel.hpp"

namespace marrowfin {

static_assert(offsetof(ReadIndexEntry, read_id) == 0, "index entries are read as id sources");

namespace {

SidecarDirectories sidecar_directories_of(const std::vector<DatasetFile>& files) {
  std::vector<std::shared_ptr<const SidecarDirectory>> directories;
  directories.reserve(files.size());
  for (const DatasetFile& f : files) directories.push_back(f.reader->sidecar_directory());
  return SidecarDirectories(std::move(directories));
}

}  // namespace

// sidecar_directories_ is made from files_, not from the moved-out parameter, so files_ must be
// declared before it in the class.
Dataset::Dataset(std::vector<DatasetFile> files)
    : files_(std::move(files)), sidecar_directories_(sidecar_directories_of(files_)) {
  // Run tables were read when the files were opened: the dataset's run list
  // and each file's positions in it are made here, once.
  std::unordered_map<std::string_view, uint32_t> run_of_acquisition;
  dataset_run_of_.resize(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    const FileReader& reader = *files_[i].reader;
    by_origin_.emplace(reader.origin().get(), i);
    by_identifier_.emplace(reader.footer().file_identifier, i);
    for (const RunInfo& run : reader.run_infos()) {
      const auto next = static_cast<uint32_t>(run_infos_.size());
      // Runs are merged by acquisition id, the first file to list one supplying its RunInfo. Files
      // with runs A, B and B, C give the dataset list A, B, C and the per-file positions {0, 1}
      // and {1, 2}.
      auto [at, added] = run_of_acquisition.try_emplace(run.acquisition_id, next);
      if (added) run_infos_.push_back(&run);
      dataset_run_of_[i].push_back(at->second);
    }
  }
}

// Turns a run's position in its own file into its position in the dataset's run list; a position
// past the file's list gives kNoRun.
uint32_t Dataset::dataset_run_index(size_t file, uint32_t file_run_index) const {
  const std::vector<uint32_t>& runs = dataset_run_of_[file];
  return file_run_index < runs.size() ? runs[file_run_index] : kNoRun;
}

// Rewrites the indexes in place, so it must run exactly once per record: a second pass would take
// dataset indexes for file indexes.
void Dataset::to_dataset_runs(size_t file, std::span<ReadData> records) const {
  for (ReadData& r : records) r.run_info_index = dataset_run_index(file, r.run_info_index);
}

// The origin object's address is tried first; the identifier then matches a record whose origin is
// a different object for the same file content.
std::optional<size_t> Dataset::file_with_origin(const ReadOrigin& origin) const {
  if (auto at = by_origin_.find(&origin); at != by_origin_.end()) return at->second;
  if (auto at = by_identifier_.find(origin.file_identifier); at != by_identifier_.end()) return at->second;
  return std::nullopt;
}

Result<size_t> Dataset::file_of(const SignalRequest& read) const {
  SidecarCall call(sidecar_directories_);
  if (read.origin) {
    // A record with an origin is never searched for by read id: its signal rows are row numbers of
    // that one file, so an unknown origin is an error even if another file holds the same id.
    if (auto file = file_with_origin(*read.origin)) return *file;
    return fail(err::ReadFromOtherFile{read.origin->path, read.origin->file_identifier});
  }
  MF_TRY_ASSIGN(std::shared_ptr<const RoutingMap> routing, routing_map());
  return file_by_id(read.read_id, routing);
}

Result<size_t> Dataset::file_by_id(const ReadId& id, const std::shared_ptr<const RoutingMap>& routing) const {
  if (auto file = routing->find(id)) return static_cast<size_t>(*file);
  // The map holds the ids of the files' resident indexes: each must be its
  // table's own for the miss to mean no file holds the read.
  for (const DatasetFile& f : files_) {
    // Files without a resident index are passed over, since build_routing takes such a file's ids
    // from the reads table itself.
    if (const auto index = resident_read_index(*f.reader)) {
      if (Status confirmed = index->confirm_places(*f.reader); !confirmed)
        return std::unexpected(in_dataset_file(std::move(confirmed.error()), f.path));
    }
  }
  return fail(err::ReadNotFound{id});
}

Status Dataset::append_all_reads(std::vector<ReadData>& out) const {
  SidecarCall call(sidecar_directories_);
  size_t capacity = out.size();
  for (const DatasetFile& f : files_) {
    // This pass only sizes the buffer. A table that cannot be had adds nothing here, and its error
    // is left to the loop below.
    if (auto table = FileReadsTable::of(*f.reader)) capacity += (*table)->row_capacity();
  }
  out.reserve(capacity);
  for (size_t i = 0; i < files_.size(); ++i) {
    const DatasetFile& f = files_[i];
    // Marks where this file's records start, so that only they are renumbered; what lies before,
    // including records the caller passed in, must keep its indexes. If a later file fails, the
    // records of the files before it stay in `out`.
    const size_t first = out.size();
    Status appended = f.reader->unless_changed([&]() -> Status {
      MF_TRY_ASSIGN(auto table, FileReadsTable::of(*f.reader));
      return table->append_records(out, RecordRoute::BoundOrByName, f.reader->run_lookup());
    }());
    if (!appended) return std::unexpected(in_dataset_file(std::move(appended.error()), f.path));
    to_dataset_runs(i, std::span(out).subspan(first));
  }
  return ok();
}

Status Dataset::append_reads_with_ids(const std::unordered_set<ReadId>& ids,
                                      std::vector<ReadData>& out) const {
  SidecarCall call(sidecar_directories_);
  // Files are searched in parallel: one whose sidecar's directory changed
  // asks the file system whether its sidecar did, which costs more than
  // many a lookup.
  const std::vector<ReadId> selection(ids.begin(), ids.end());
  // Each task writes only its own slot, which needs no lock and lets the records be joined in file
  // order. `out` is not touched until every file has succeeded.
  std::vector<std::vector<ReadData>> found(files_.size());
  MF_TRY(parallel_for_each_in_order<Pod5Error>(files_.size(), [&](size_t i) -> Status {
    const DatasetFile& f = files_[i];
    auto records = get_reads_indexed(*f.reader, selection);
    if (!records) return std::unexpected(in_dataset_file(std::move(records.error()), f.path));
    to_dataset_runs(i, *records);
    found[i] = std::move(*records);
    return ok();
  }));
  for (std::vector<ReadData>& records : found) {
    out.insert(out.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  }
  return ok();
}

Result<uint64_t> Dataset::read_count() const {
  SidecarCall call(sidecar_directories_);
  size_t n = files_.size();
  std::vector<uint64_t> counts(n, 0);
  std::vector<std::optional<Pod5Error>> errors(n);
  // The flag only saves work after a failure. It carries no data, so relaxed order is enough:
  // counts and errors are read after the loop has ended.
  std::atomic<bool> stop{false};
  parallel_for_index(n, [&](size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto count = marrowfin::read_count(*files_[i].reader);
    if (!count) {
      errors[i].emplace(std::move(count.error()));
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    counts[i] = *count;
  });
  uint64_t total = 0;
  // Errors are looked at before the sum because a skipped file's count is still 0. With several
  // failures, the lowest file index among those recorded is reported, which need not be the first
  // file that would have failed.
  for (size_t i = 0; i < n; ++i) {
    if (errors[i]) return std::unexpected(in_dataset_file(std::move(*errors[i]), files_[i].path));
  }
  for (uint64_t c : counts) {
    if (__builtin_add_overflow(total, c, &total)) {
      return fail(err::InvalidState{"the dataset's read count does not fit in 64 bits"});
    }
  }
  return total;
}

Dataset::Routing Dataset::build_routing() const {
  // The ids of each file: its resident index when it has one (no reads-table
  // access at all), else the reads table's id column. Files are read in
  // parallel; the earliest failing file in list order stops the build.
  size_t n = files_.size();
  // The shared pointers keep the indexes alive until RoutingMap::build has read the entries that
  // `sources` points into.
  std::vector<std::shared_ptr<const ReadIndex>> indexes(n);
  std::vector<std::optional<Result<std::vector<ReadId>>>> scanned(n);
  Routing routing;
  routing.taken_beside.resize(n);
  parallel_for_index(n, [&](size_t i) {
    const FileReader& file = *files_[i].reader;
    // State and index are taken from one view, so the recorded state is the one that belongs to
    // the index used. Taken from two views, a change in between could go unnoticed by still_holds.
    const std::shared_ptr<const SidecarView> view = file.sidecar_view();
    routing.taken_beside[i] = view->state();
    if (const auto* index = view->read_index_cell.get()) {
      indexes[i] = *index;
    } else {
      scanned[i].emplace(read_ids(file));
    }
  });
  std::vector<ReadIdSource> sources(n);
  for (size_t i = 0; i < n; ++i) {
    if (indexes[i]) {
      const auto& entries = indexes[i]->entries();
      // The last value is the step from one id to the next: whole index entries here, with the id
      // at offset 0 of each, and bare ids for a scanned file.
      sources[i] = {reinterpret_cast<const uint8_t*>(entries.data()), entries.size(), sizeof(ReadIndexEntry)};
    } else if (!*scanned[i]) {
      // A failure is an outcome like the map is. taken_beside is already filled for every file, so
      // still_holds can judge a failed build too.
      routing.outcome = scanned[i]->error().message();
      return routing;
    } else {
      const auto& ids = **scanned[i];
      sources[i] = {reinterpret_cast<const uint8_t*>(ids.data()), ids.size(), sizeof(ReadId)};
    }
  }
  routing.outcome = RoutingMap::build(sources);
  return routing;
}

// One file whose state differs is enough to make the routing stale, whether it holds a map or a
// failure.
bool Dataset::still_holds(const Routing& routing) const {
  std::atomic<bool> holds{true};
  parallel_for_index(files_.size(), [&](size_t i) {
    if (!holds.load(std::memory_order_relaxed)) return;
    if (files_[i].reader->sidecar_view()->state() != routing.taken_beside[i])
      holds.store(false, std::memory_order_relaxed);
  });
  return holds.load();
}

Result<std::shared_ptr<const RoutingMap>> Dataset::routing_map() const {
  SidecarCall call(sidecar_directories_);
  std::shared_ptr<const Routing> routing = routing_.load();
  if (!routing || !still_holds(*routing)) {
    auto built = std::make_shared<Routing>(build_routing());
    // A file changed under the dataset is told as such, at every call, not
    // kept as the build's failure.
    if (std::holds_alternative<std::string>(built->outcome)) {
      for (const DatasetFile& f : files_) MF_TRY(f.reader->unchanged());
    }
    routing = routing_.replace(routing, std::move(built));
  }
  // A kept failure is returned again without a new build for as long as the sidecar states stay
  // the same.
  if (const auto* failure = std::get_if<std::string>(&routing->outcome)) return fail(err::InvalidState{*failure});
  // The returned pointer shares ownership of the whole Routing while pointing at the map inside
  // it, so a caller's map stays valid after routing_ moves on to a newer one.
  return std::shared_ptr<const RoutingMap>(routing, &std::get<RoutingMap>(routing->outcome));
}

Result<std::vector<DecodedSignal>> Dataset::get_signals(std::span<const SignalRequest> reads,
                                                        uint64_t max_samples) const {
  SidecarCall call(sidecar_directories_);
  MF_TRY_ASSIGN(std::vector<PlannedFileSignals> parts, plan_signals(reads, max_samples));
  std::vector<DecodedSignal> out(reads.size());
  for (const PlannedFileSignals& part : parts) {
    auto samples = decode_planned_samples(*part.file, part.plan);
    if (!samples) return std::unexpected(in_dataset_file(std::move(samples.error()), part.file_name));
    for (size_t k = 0; k < samples->size(); ++k) {
      // Sample k of a part belongs to the k-th request planned for that file. If requests 0, 1, 2
      // lie in files 1, 0, 1, file 1 has positions {0, 2} and its second result goes to out[2].
      const size_t at = part.positions[k];
      out[at] = {reads[at].read_id, std::move((*samples)[k])};
    }
  }
  return out;
}

Result<std::vector<PlannedFileSignals>> Dataset::plan_signals(std::span<const SignalRequest> reads,
                                                              uint64_t max_samples) const {
  SidecarCall call(sidecar_directories_);
  // The routing map is fetched once per call, when a read needs it.
  std::shared_ptr<const RoutingMap> routing;
  // An empty request still obtains the map, so a routing failure is reported for it too.
  if (reads.empty()) {
    MF_TRY_ASSIGN(routing, routing_map());
  }
  std::vector<std::vector<size_t>> buckets(files_.size());
  // Records of one file mostly come together: the last origin's file is
  // reused without a lookup.
  const ReadOrigin* last_origin = nullptr;
  size_t last_file = 0;
  for (size_t p = 0; p < reads.size(); ++p) {
    const SignalRequest& read = reads[p];
    // When the origin is the same object as the previous read's, neither branch runs and last_file
    // still holds.
    if (read.origin && read.origin != last_origin) {
      MF_TRY_ASSIGN(last_file, file_of(read));
    } else if (!read.origin) {
      if (!routing) {
        MF_TRY_ASSIGN(routing, routing_map());
      }
      MF_TRY_ASSIGN(last_file, file_by_id(read.read_id, routing));
    }
    // Set for reads without an origin as well: the null makes the next read with an origin look
    // its file up again, as last_file now comes from an id.
    last_origin = read.origin;
    buckets[last_file].push_back(p);
  }
  std::vector<PlannedFileSignals> parts;
  std::vector<SignalRequest> requests;
  for (size_t f = 0; f < buckets.size(); ++f) {
    if (buckets[f].empty()) continue;
    requests.clear();
    requests.reserve(buckets[f].size());
    for (size_t p : buckets[f]) requests.push_back(reads[p]);
    const FileReader& reader = *files_[f].reader;
    auto plan = marrowfin::plan_signals(reader, requests, max_samples);
    if (!plan) return std::unexpected(in_dataset_file(std::move(plan.error()), files_[f].path));
    // The part borrows the reader that files_ owns. The bucket can be moved from because each one
    // is visited once.
    parts.push_back({&reader, std::move(*plan), std::move(buckets[f]), files_[f].path});
  }
  return parts;
}

// Io errors are passed on as they are; other kinds get the path added.
Pod5Error in_dataset_file(Pod5Error e, const std::string& path) {
  if (e.is<err::Io>()) return e;
  return in_file(std::move(e), path);
}

Result<std::vector<DatasetFile>> open_dataset_files(const std::vector<DatasetPath>& paths,
                                                    const ReaderCacheOptions& options) {
  // Among many files, an error names the one it concerns, as listed.
  auto opened = parallel_map_all<std::shared_ptr<FileReader>>(paths.size(), [&](size_t i) {
    // The file is opened by its canonical path, while errors show the path as it was listed.
    return in_file(cached_reader_at(paths[i].canonical, options), paths[i].path);
  });
  MF_TRY_ASSIGN(std::vector<std::shared_ptr<FileReader>> readers, collect_in_order(std::move(opened)));
  std::vector<DatasetFile> files;
  files.reserve(paths.size());
  // Result i belongs to paths[i], so the dataset keeps the listed order however the parallel opens
  // finish.
  for (size_t i = 0; i < paths.size(); ++i) files.push_back({paths[i].path, std::move(readers[i])});
  return files;
}

}  // namespace marrowfin
