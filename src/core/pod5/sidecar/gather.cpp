/*
 * Turns the label and score columns of a sidecar's record batches into one slot per column name.
 * ColumnGatherer::classify sorts the schema's fields into labels and scores; the gather methods
 * are then called once per batch and add to the slots, so results follow the order of the calls.
 * They share walk, which in its different modes collects rows, rows with their sidecar row
 * numbers, or caller-supplied flags. A gatherer made with checks_only keeps no rows and only notes
 * what check_columns needs, which is called after the last batch.
 */
#include "core/pod5/sidecar/gather.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <arrow/util/bit_run_reader.h>
#include <fmt/format.h>

#include "core/pod5/arrow_columns.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {

// Each message needs exactly one placeholder, for the column name: named() formats them at run
// time, so the compiler does not check them.
const ColumnMessages kPerFileColumnMessages = {
    ".p5s annotation column '{}' is not dictionary-encoded utf8",
    ".p5s annotation column '{}' values are not utf8",
    ".p5s score column '{}' is not float32",
};
const ColumnMessages kCollectionColumnMessages = {
    ".p5s column '{}' is not dictionary-encoded utf8",
    ".p5s column '{}' has non-utf8 dictionary values",
    ".p5s column '{}' is not float32",
};

namespace {

// The text position of a null dictionary value: rows pointing at it have no
// label.
constexpr uint32_t kNoLabel = UINT32_MAX;

Pod5Error named(const char* message, std::string_view name) {
  return err::Parse{fmt::format(fmt::runtime(message), name)};
}

// The bytes of a batch's read ids, which lie 16 bytes apart.
const uint8_t* id_bytes(const arrow::FixedSizeBinaryArray& ids) {
  // GetValue takes the array's offset into account, so the pointer is at the first row of a sliced
  // array too. An empty batch has no value to point at.
  return ids.length() > 0 ? ids.GetValue(0) : nullptr;
}

// A label field's dictionary array, once its key and value types are checked.
Result<const arrow::DictionaryArray*> dictionary_column(const arrow::Array& column, std::string_view name,
                                                        const ColumnMessages& messages) {
  // The cast needs a dictionary column. classify sent only such fields here, so batches must have
  // the schema that was classified.
  const auto& type = static_cast<const arrow::DictionaryType&>(*column.type());
  if (type.index_type()->id() != arrow::Type::INT32)
    return std::unexpected(named(messages.not_dictionary, name));
  if (type.value_type()->id() != arrow::Type::STRING)
    return std::unexpected(named(messages.values_not_utf8, name));
  return &static_cast<const arrow::DictionaryArray&>(column);
}

// The flags of the rows where `cells` is not null, in row order, copied run
// by run.
void append_valid_flags(std::vector<char>& flags, const arrow::Array& cells, const char* row_flags) {
  auto append = [&](int64_t at, int64_t n) { flags.insert(flags.end(), row_flags + at, row_flags + at + n); };
  if (cells.null_bitmap_data() == nullptr) {
    // Without a bitmap, IsNull holds for every row or for none.
    if (cells.length() > 0 && !cells.IsNull(0)) append(0, cells.length());
    return;
  }
  // Runs are counted from the start of the slice, so they index row_flags directly. Validity 1 1 0
  // 1 gives the runs (0, 2) and (3, 1) and copies flags 0, 1 and 3.
  arrow::internal::VisitSetBitRunsVoid(cells.null_bitmap_data(), cells.offset(), cells.length(), append);
}

// Room for `n` more rows of a decoded batch, growing geometrically across
// batches.
template <class Row>
void reserve_more(std::vector<Row>& rows, int64_t n) {
  size_t want = rows.size() + static_cast<size_t>(n);
  // Reserving just `want` for each batch could reallocate every time. With capacity 100, 90 rows
  // and 20 more, `want` is 110 and 200 is reserved.
  if (rows.capacity() < want) rows.reserve(std::max(want, 2 * rows.capacity()));
}

// (schema position, slot) of each field: fields sharing a name share the
// slot of the first of them, and slots are added in order of first
// appearance. Grouped by sorting, so that the cost stays n log n for any
// number of columns and any names.
template <class Slot>
std::vector<std::pair<int, size_t>> slots_by_name(const arrow::Schema& schema, const std::vector<int>& positions,
                                                  std::vector<Slot>& slots) {
  auto name = [&](size_t i) -> const std::string& { return schema.field(positions[i])->name(); };
  std::vector<size_t> order(positions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return name(a) < name(b); });
  // The first field of each name; a stable sort puts it first in its group.
  std::vector<size_t> first(positions.size());
  // For the names b, a, b the sorted order is 1, 0, 2 and `first` becomes 0, 1, 0: the third field
  // refers back to the first.
  for (size_t k = 0; k < order.size(); ++k)
    first[order[k]] = k > 0 && name(order[k - 1]) == name(order[k]) ? first[order[k - 1]] : order[k];
  std::vector<size_t> slot(positions.size());
  std::vector<std::pair<int, size_t>> fields;
  fields.reserve(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    if (first[i] == i) {
      slot[i] = slots.size();
      slots.emplace_back();
      slots.back().name = name(i);
    } else {
      // first[i] is smaller than i here, so its slot has already been set by this loop.
      slot[i] = slot[first[i]];
    }
    fields.emplace_back(positions[i], slot[i]);
  }
  return fields;
}

}  // namespace

Result<ColumnGatherer> ColumnGatherer::classify(const arrow::Schema& schema, const ColumnMessages& messages,
                                                bool checks_only) {
  ColumnGatherer g;
  // Only the address is kept: `messages` must outlive the gatherer, as the two constants above do.
  g.messages_ = &messages;
  g.checks_only_ = checks_only;
  std::vector<int> label_positions, score_positions;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& field = schema.field(i);
    if (is_reserved_column_name(field->name())) continue;
    switch (field->type()->id()) {
      case arrow::Type::FLOAT:
        score_positions.push_back(i);
        break;
      case arrow::Type::DICTIONARY:
        label_positions.push_back(i);
        break;
      default:
        // A single column of another type refuses the whole schema, so the gather methods only
        // ever meet label and score fields.
        return fail(err::Parse{fmt::format(
            ".p5s column '{}' is {}; expected a dictionary-encoded utf8 label column or a float32 score "
            "column",
            field->name(), field->type()->ToString())});
    }
  }
  g.label_fields_ = slots_by_name(schema, label_positions, g.labels);
  g.score_fields_ = slots_by_name(schema, score_positions, g.scores);
  // One entry per field, not per slot: two fields that share a name share a slot, yet each can
  // have its own dictionary.
  g.dictionaries_.resize(g.label_fields_.size());
  return g;
}

Status ColumnGatherer::gather(const arrow::RecordBatch& batch, const arrow::FixedSizeBinaryArray& ids) {
  return walk<Walk::kRows>(batch, id_bytes(ids), nullptr, 0);
}

Status ColumnGatherer::gather(const arrow::RecordBatch& batch, const arrow::FixedSizeBinaryArray& ids,
                              size_t first_row) {
  // `first_row` is the sidecar row of the batch's row 0: with first_row 1000, row 3 is recorded as
  // 1003.
  return walk<Walk::kNumbered>(batch, id_bytes(ids), nullptr, first_row);
}

Status ColumnGatherer::gather_flags(const arrow::RecordBatch& batch, const arrow::FixedSizeBinaryArray& ids,
                                    const char* row_flags) {
  // A field's cells are its rows that are not null, unless a label
  // dictionary has null values (rows pointing at them have no label): then
  // the batch takes the row-by-row walk.
  std::vector<const arrow::DictionaryArray*> label_columns;
  // All label fields are looked at before any flag is appended, because walk starts over with
  // every field; flags appended earlier would then be there twice.
  for (const auto& [position, slot] : label_fields_) {
    MF_TRY_ASSIGN(const arrow::DictionaryArray* column,
                  dictionary_column(*batch.column(position), labels[slot].name, *messages_));
    if (column->dictionary()->null_count() != 0)
      return walk<Walk::kFlags>(batch, id_bytes(ids), row_flags, 0);
    label_columns.push_back(column);
  }
  // Fields are taken in the same order as in walk, and nulls are left out as there. So for the
  // same batches in the same order, the flags of a slot line up with the rows that gather
  // collects.
  for (size_t f = 0; f < label_fields_.size(); ++f)
    append_valid_flags(labels[label_fields_[f].second].flags, *label_columns[f]->indices(), row_flags);
  for (const auto& [position, slot] : score_fields_) {
    const arrow::Array& column = *batch.column(position);
    if (column.type_id() != arrow::Type::FLOAT)
      return std::unexpected(named(messages_->not_float, scores[slot].name));
    append_valid_flags(scores[slot].flags, column, row_flags);
  }
  return ok();
}

template <ColumnGatherer::Walk kWalk>
Status ColumnGatherer::walk(const arrow::RecordBatch& batch, const uint8_t* ids, const char* row_flags,
                            size_t first_row) {
  constexpr bool kFlags = kWalk == Walk::kFlags, kNumbered = kWalk == Walk::kNumbered;
  // Ids lie 16 bytes apart. For an empty batch `ids` is null, but then no row asks for one.
  auto id_of = [ids](int64_t row) { return ReadId::from_bytes(ids + 16 * row); };
  for (size_t f = 0; f < label_fields_.size(); ++f) {
    const auto& [position, slot] = label_fields_[f];
    const arrow::Array& column = *batch.column(position);
    const std::string& name = labels[slot].name;
    const auto& type = static_cast<const arrow::DictionaryType&>(*column.type());
    if (type.index_type()->id() != arrow::Type::INT32)
      return std::unexpected(named(messages_->not_dictionary, name));
    if (type.value_type()->id() != arrow::Type::STRING)
      return std::unexpected(named(messages_->values_not_utf8, name));
    const auto& dict_column = static_cast<const arrow::DictionaryArray&>(column);
    const auto& values = static_cast<const arrow::StringArray&>(*dict_column.dictionary());

    // Each dictionary value is checked before any row may point at it:
    // offsets inside the data, and UTF-8 text. A null value is no label, as
    // Arrow reads it: the bytes under it are never looked at.
    auto& [seen, positions] = dictionaries_[f];
    // Batches often share one dictionary, so the checks and interning are redone only when the
    // array data is another object. `seen` holds on to that data, so its address cannot be reused
    // by a later dictionary.
    if (seen != values.data()) {
      positions.clear();
      positions.reserve(static_cast<size_t>(values.length()));
      for (int64_t v = 0; v < values.length(); ++v) {
        if (values.IsNull(v)) {
          // The placeholder keeps `positions` parallel to the dictionary, so that a key can index
          // it directly.
          positions.push_back(kNoLabel);
          continue;
        }
        auto text = checked_text(values, v, name);
        if (!text) return std::unexpected(corrupt_sidecar_error(text.error().message()));
        if (!utf8::valid(*text))
          return std::unexpected(corrupt_sidecar_error(fmt::format("invalid UTF-8 in the labels of '{}'",
                                                                   name)));
        // Interned per slot, so fields that share a name also share text positions, even when
        // their dictionaries number the same text differently.
        positions.push_back(labels[slot].gathered.intern(*text));
      }
      seen = values.data();
    }

    const auto& keys = static_cast<const arrow::Int32Array&>(*dict_column.indices());
    const int32_t* raw = keys.raw_values();
    LabelSlot& target = labels[slot];
    auto& rows = target.gathered.rows;
    if (checks_only_) {
      // Texts may be added by a later dictionary; resize appends zeros for them and keeps the
      // marks of earlier batches.
      target.used.resize(target.gathered.texts.size(), 0);
    } else if constexpr (kFlags) {
      reserve_more(target.flags, keys.length() - keys.null_count());
    } else {
      // An upper bound: rows that point at a null dictionary value are skipped below as well.
      reserve_more(rows, keys.length() - keys.null_count());
      if constexpr (kNumbered) reserve_more(target.sidecar_rows, keys.length() - keys.null_count());
    }
    for (int64_t r = 0; r < keys.length(); ++r) {
      // The key under a null is unspecified, so it must be skipped before the range checks.
      if (keys.IsNull(r)) continue;
      int32_t key = raw[r];
      if (key < 0) return fail(err::Parse{fmt::format("negative dictionary key in '{}'", name)});
      // With three values the valid keys are 0 to 2. Both checks must come before the key indexes
      // `positions`.
      if (key >= values.length())
        return fail(err::Parse{fmt::format("dictionary key out of range in '{}'", name)});
      uint32_t text = positions[static_cast<size_t>(key)];
      if (text == kNoLabel) continue;
      if constexpr (kFlags) {
        target.flags.push_back(row_flags[r]);
      } else if (!checks_only_) {
        rows.emplace_back(id_of(r), text);
        if constexpr (kNumbered) target.sidecar_rows.push_back(first_row + static_cast<size_t>(r));
      } else if (!target.used[text]) {
        // Marked when a row points at the text, not when the dictionary lists it, so unused
        // entries count neither as labels nor as empty ones.
        target.used[text] = 1;
        if (!target.first_empty && target.gathered.texts[text].empty())
          target.first_empty = id_of(r);
      }
    }
  }
  for (const auto& [position, slot] : score_fields_) {
    const arrow::Array& column = *batch.column(position);
    if (column.type_id() != arrow::Type::FLOAT)
      return std::unexpected(named(messages_->not_float, scores[slot].name));
    const auto& values = static_cast<const arrow::FloatArray&>(column);
    const float* raw = values.raw_values();
    ScoreSlot& target = scores[slot];
    if (checks_only_) {
      // Ends at the first NaN, and scans nothing in later batches once one is found, so the read
      // reported is the first in walk order.
      for (int64_t r = 0; r < values.length() && !target.first_nan; ++r)
        if (!values.IsNull(r) && std::isnan(raw[r])) target.first_nan = id_of(r);
      continue;
    }
    if constexpr (kFlags) {
      append_valid_flags(target.flags, values, row_flags);
      continue;
    }
    // The count is exact for scores, since a null cell is the only kind of row left out.
    reserve_more(target.rows, values.length() - values.null_count());
    if constexpr (kNumbered) reserve_more(target.sidecar_rows, values.length() - values.null_count());
    for (int64_t r = 0; r < values.length(); ++r)
      if (!values.IsNull(r)) {
        target.rows.push_back({id_of(r), raw[r]});
        // Pushed together with the row, so that sidecar_rows[k] is the sidecar row of rows[k].
        if constexpr (kNumbered) target.sidecar_rows.push_back(first_row + static_cast<size_t>(r));
      }
  }
  return ok();
}

Status ColumnGatherer::check_columns() const {
  // `used`, `first_empty` and `first_nan` are filled only by a checks_only gatherer; with any
  // other, just the names are really tested.
  for (const LabelSlot& slot : labels) {
    // The same checks, in the same order, as annotation_column_from_arrow.
    if (slot.name.empty() || is_reserved_column_name(slot.name))
      return fail(err::Parse{fmt::format("'{}' is not a valid annotation name", slot.name)});
    if (slot.first_empty)
      return fail(err::Parse{fmt::format("empty label for read {} (omit unassigned reads instead)",
                                         slot.first_empty->to_string())});
    // Counts the texts that rows use: a dictionary of a, b and c with rows pointing only at a and
    // c counts as 2. Exactly kMaxLabels still passes.
    size_t distinct = static_cast<size_t>(std::count(slot.used.begin(), slot.used.end(), 1));
    if (distinct > kMaxLabels)
      return fail(err::Parse{
          fmt::format("{} distinct labels exceed the annotation limit of {}", distinct, kMaxLabels)});
  }
  for (const ScoreSlot& slot : scores) {
    if (slot.name.empty() || is_reserved_column_name(slot.name))
      return fail(err::Parse{fmt::format("'{}' is not a valid annotation name", slot.name)});
    // Scores are reached only when all label columns have passed, so a fault in a label column is
    // reported first, wherever the columns stand in the schema.
    if (slot.first_nan)
      return fail(err::Parse{fmt::format("NaN score for read {} in '{}' (omit unscored reads instead)",
                                         slot.first_nan->to_string(), slot.name)});
  }
  return ok();
}

}  // namespace marrowfin
