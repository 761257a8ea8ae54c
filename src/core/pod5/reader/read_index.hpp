// Read count, read ids and the read-id index of one POD5 file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include <arrow/array.h>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index_entry.hpp"
#include "core/pod5/reader/read_index_sort.hpp"
#include "core/pod5/reads_table.hpp"
#include "core/util/once.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Entries sorted by the 16 id bytes, the entries of one id by place
// (index_order_less): storage order, whatever order they were produced in.
class ReadIndex {
 public:
  ReadIndex() = default;
  // Takes entries in production order and sorts them.
  explicit ReadIndex(std::vector<ReadIndexEntry> entries);
  // The same for entries loaded from the sidecar at `sidecar` (its path,
  // named by every refusal of them).
  ReadIndex(std::vector<ReadIndexEntry> entries, std::string sidecar);

  // Scans the reads table's read_id column (for_each_read_id_batch).
  static Result<ReadIndex> scan(const FileReader& file);

  // Position of the last entry with this id (its last copy in storage
  // order), or nothing.
  std::optional<size_t> lookup(const ReadId& id) const;

  const std::vector<ReadIndexEntry>& entries() const { return entries_; }
  // The entries, taken out of an index that is no longer needed.
  std::vector<ReadIndexEntry> take_entries() && { return std::move(entries_); }
  size_t size() const { return entries_.size(); }

  // The sidecar the entries were loaded from; empty for a scanned index.
  const std::string& sidecar() const { return sidecar_; }
  // Whether two entries hold one id (found by the sort).
  bool has_repeated_id() const { return buckets_.repeated_id; }

  // For a loaded index, whether its entries are the reads table's ids at
  // their places (check_index_places, refusing the sidecar): asked when a
  // lookup misses, since a damaged id would make its read miss, and asked
  // once: its outcome is kept (an error reading the table is not). A
  // scanned index passes.
  Status confirm_places(const FileReader& file) const;

 private:
  std::vector<ReadIndexEntry> entries_;
  IdBuckets buckets_;  // a lookup searches one bucket only
  std::string sidecar_;
  // The kept outcome of confirm_places: no refusal, or the refusal.
  std::unique_ptr<StoreOnce<std::optional<Pod5Error>>> places_confirmed_;
};

// The file's index, loaded from the sidecar at its path now, or scanned
// where it gives none, once per sidecar (FileReader::sidecar_view) and
// shared with the reader; a sidecar put at the path since the index was
// taken gives the index afresh.
Result<std::shared_ptr<const ReadIndex>> ensure_read_index(const FileReader& file);

// The index ensure_read_index would give without loading or scanning, or
// null when it would have to.
std::shared_ptr<const ReadIndex> resident_read_index(const FileReader& file);

// One record per selected id that the file holds (its last copy in storage
// order), one list per batch that holds any, batches ascending and within a batch in the order of
// `selection`; ids the file lacks are skipped. The ids must be distinct. The
// batches are decoded on the worker pool.
Result<std::vector<std::vector<ReadData>>> get_reads_indexed_by_batch(const FileReader& file,
                                                                      std::span<const ReadId> selection);
// The same records in one list.
Result<std::vector<ReadData>> get_reads_indexed(const FileReader& file, std::span<const ReadId> selection);
// The same for a set: within a batch, in the order the set yields the ids.
Result<std::vector<ReadData>> get_reads_indexed(const FileReader& file,
                                                const std::unordered_set<ReadId>& selection);

// The record of `id` through the index (its last copy in storage order), its row
// decoded by column name and checked to hold `id`; ReadNotFound without it.
Result<ReadData> get_read_indexed(const FileReader& file, const ReadId& id);

// Checks that `row` of a batch's read-id column really holds `requested`,
// where `index` placed it (a slot marked null holds no id).
Status check_indexed_row(const arrow::Array& read_id_column, const ReadId& requested, uint64_t batch,
                         uint64_t row, const ReadIndex& index);

// The records of several lists in one, in order.
std::vector<ReadData> flatten_records(std::vector<std::vector<ReadData>>&& lists);

// Makes the index resident when the file has at most `limit` reads (the
// caller reads the limit from the environment on its own thread). Errors
// are dropped: the index is simply left absent.
void autoindex(const FileReader& file, uint64_t limit);

}  // namespace marrowfin
