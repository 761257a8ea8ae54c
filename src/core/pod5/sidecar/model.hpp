// The in-memory form of a .p5s sidecar: its read index, label and score
// columns, experimental design and signal batch row counts. Plain data: no
// file access, no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/read_id.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/sidecar/batch_rows.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// What a sidecar's metadata says about its own origin.
struct SidecarOrigin {
  std::optional<uint64_t> read_count;
  std::optional<std::string> source_name;
  std::optional<std::string> writer;
};

struct LabelEntry {
  ReadId read_id;
  uint16_t label = 0;  // position in the column's labels, or kNoLabelCell
};

// The label of an entry that stands for a row without a cell (see below).
inline constexpr uint16_t kNoLabelCell = UINT16_MAX;

// A label column: distinct labels in byte order, one entry per read in
// read-id order. A read id that the index holds k times may instead have k
// entries, one per index row of that id in index order, so that each row
// keeps its own cell; a row without one has an entry of kNoLabelCell (score
// columns: NaN). Only a rebuild of an index that describes its file makes
// such runs.
struct AnnotationColumn {
  std::string name;
  std::vector<std::string> labels;
  std::vector<LabelEntry> entries;

  AnnotationColumn clone() const { return *this; }
};

struct ScoreEntry {
  ReadId read_id;
  float score = 0;  // never NaN, but in a run that marks a row without a cell
};

// A score column: one entry per read in read-id order, or runs as above.
struct ScoreColumn {
  std::string name;
  std::vector<ScoreEntry> entries;
};

struct Design {
  std::vector<std::string> key_columns;
  std::vector<std::string> value_columns;
  std::vector<std::vector<std::string>> rows;

  // One JSON object with the three members (in any order, unknown members
  // skipped) or an array of the three values, with nothing but white space
  // around it. The error is the JSON reader's text.
  static std::expected<Design, std::string> deserialize(std::string_view json);
  // The first rule the design breaks, as a Parse error.
  Status validate() const;
};

// Reserved names: never a label, score or design column.
bool is_reserved_column_name(std::string_view name);

class Sidecar {
 public:
  Sidecar() = default;
  // Takes the entries over, sorted by read id.
  explicit Sidecar(std::vector<ReadIndexEntry> entries);

  void set_index_entries(std::vector<ReadIndexEntry> entries);
  // An empty list keeps the current value.
  void set_signal_batch_rows(const std::vector<uint64_t>& rows);
  // Insert or replace by name; a column of the other kind with that name is
  // removed, so the last put wins.
  void put_annotation(AnnotationColumn column);
  void put_score(ScoreColumn column);
  // The same as putting every label column, in order, and then every score
  // column, in time linear in the columns rather than quadratic.
  void put_columns(std::vector<AnnotationColumn> labels, std::vector<ScoreColumn> scores);

  std::vector<std::string> annotation_names() const;
  std::vector<std::string> score_names() const;
  const AnnotationColumn* annotation(std::string_view name) const;
  const ScoreColumn* score(std::string_view name) const;

  // The label column a lookup reads: the one named, or without a name the
  // only one there is. `source` describes the sidecar in the Parse error
  // that says why there is none to read.
  Result<const AnnotationColumn*> choose_annotation(const std::optional<std::string>& name,
                                                    std::string_view source) const;
  // The score column a lookup reads, always by name (a scoring run writes
  // several at once); a label column of that name is named as such.
  Result<const ScoreColumn*> choose_score(std::string_view name, std::string_view source) const;

  SidecarOrigin origin;
  std::vector<ReadIndexEntry> index_entries;  // in index order
  std::vector<AnnotationColumn> annotations;  // sorted by name
  std::vector<ScoreColumn> scores;            // sorted by name
  std::optional<Design> design;
  std::optional<BatchRowRuns> signal_batch_rows;
};

// Names joined with ", "; "none" when there are none.
std::string join_names(const std::vector<std::string>& names);

// Sorts index entries into index order (index_order_less; stable, and
// nothing to do when already sorted).
void sort_index_entries(std::vector<ReadIndexEntry>& entries);

// Errors of the sidecar readers, all Parse.
Pod5Error sidecar_error(std::string text);
Pod5Error corrupt_sidecar_error(std::string_view arrow_text);
// Their texts, for messages that add where and what to do.
std::string corrupt_sidecar_text(std::string_view arrow_text);
std::string read_id_column_type_text();
Pod5Error design_metadata_error(std::string_view json_text);

}  // namespace marrowfin
