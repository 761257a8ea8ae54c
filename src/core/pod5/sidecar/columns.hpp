// Label and score columns built from rows gathered out of a sidecar, with
// every rule of their contents checked once here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Rows of one label column: each row names its text by position in `texts`
// (so a text is copied once however many rows carry it).
struct GatheredLabels {
  std::vector<std::string> texts;
  std::vector<std::pair<ReadId, uint32_t>> rows;  // (read id, position in texts), gathering order

  // Position of `text`, added when new.
  uint32_t intern(std::string_view text);

 private:
  std::unordered_map<std::string, uint32_t> positions_;
};

inline constexpr size_t kMaxLabels = 65535;

// Name rule, empty labels, at most 65535 distinct labels (only those rows
// use), entries sorted by read id with one per read. A non-empty `entered`
// (one flag per row) lets only the flagged rows become entries; every row is
// still checked.
Result<AnnotationColumn> annotation_column_from_arrow(std::string_view name, GatheredLabels gathered,
                                                      std::span<const char> entered = {});

// Name rule, no NaN, entries sorted by read id with one per read; `entered`
// as above.
Result<ScoreColumn> score_column_from_arrow(std::string_view name, std::vector<ScoreEntry> rows,
                                            std::span<const char> entered = {});

}  // namespace marrowfin
