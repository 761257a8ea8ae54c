// Gathering the label and score columns of a sidecar, batch by batch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "core/pod5/sidecar/columns.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// The messages of one reader (per-file and collection word them apart).
struct ColumnMessages {
  const char* not_dictionary;  // "{}" = column name
  const char* values_not_utf8;
  const char* not_float;
};
extern const ColumnMessages kPerFileColumnMessages;
extern const ColumnMessages kCollectionColumnMessages;

class ColumnGatherer {
 public:
  struct LabelSlot {
    std::string name;
    GatheredLabels gathered;
    std::vector<char> flags;  // per row: the flag of its sidecar row, when gathered
    // Per row, when gathered numbered: the sidecar row it came from.
    std::vector<size_t> sidecar_rows;
    // Checks only: which texts rows use, and the first row with an empty one.
    std::vector<char> used;
    std::optional<ReadId> first_empty;
  };
  struct ScoreSlot {
    std::string name;
    std::vector<ScoreEntry> rows;
    std::vector<char> flags;           // as for labels
    std::vector<size_t> sidecar_rows;  // as for labels
    std::optional<ReadId> first_nan;  // checks only
  };

  // Every field but the reserved ones: float32 is a score column, a
  // dictionary a label column, anything else an error. Fields sharing a name
  // gather into one column of their kind. With `checks_only`, no row is kept:
  // `check_columns` then finds what building the columns would refuse.
  static Result<ColumnGatherer> classify(const arrow::Schema& schema, const ColumnMessages& messages,
                                         bool checks_only = false);

  // The label cells, then the score cells, of one batch (null cells skipped).
  Status gather(const arrow::RecordBatch& batch, const arrow::FixedSizeBinaryArray& ids);
  // The same, numbered: each cell's sidecar row (`first_row` plus its row in
  // the batch) kept in `sidecar_rows` of its slot.
  Status gather(const arrow::RecordBatch& batch, const arrow::FixedSizeBinaryArray& ids, size_t first_row);

  // A second pass over the batches, after `gather`: the same cells, of which
  // only the flag of each one's row (`row_flags`, one per row of the batch)
  // is kept, in `flags` of the slot.
  Status gather_flags(const arrow::RecordBatch& batch, const arrow::FixedSizeBinaryArray& ids,
                      const char* row_flags);

  // After the last batch, in checks-only mode: the first error that building
  // the label columns and then the score columns would give.
  Status check_columns() const;

  std::vector<LabelSlot> labels;  // first appearance in schema order
  std::vector<ScoreSlot> scores;

 private:
  // Each cell of a batch, kept as a row (`kNumbered`: with its sidecar row,
  // counted from `first_row`), as a check, or (`kFlags`) as the flag of its
  // row.
  enum class Walk { kRows, kNumbered, kFlags };
  template <Walk kWalk>
  Status walk(const arrow::RecordBatch& batch, const uint8_t* ids, const char* row_flags, size_t first_row);

  bool checks_only_ = false;

  const ColumnMessages* messages_ = nullptr;
  std::vector<std::pair<int, size_t>> label_fields_;  // (schema position, slot)
  std::vector<std::pair<int, size_t>> score_fields_;
  // Per label field: the dictionary last seen (held, so that its address
  // cannot be reused by another) and its values' text positions. The IPC
  // reader hands every batch the same dictionary until a delta replaces it.
  std::vector<std::pair<std::shared_ptr<arrow::ArrayData>, std::vector<uint32_t>>> dictionaries_;
};

}  // namespace marrowfin
