/*
 * Maps the run_info dictionary keys of a reads batch to positions in the run table. RunKeyMap::of
 * looks each nameable dictionary value up once, so that append only has to translate keys;
 * run_of_key does one lookup for a single row. Both reach RunLookup through run_of_value.
 */
#include "core/pod5/run_keys.hpp"

#include <algorithm>
#include <limits>

#include "core/pod5/arrow_columns.hpp"

namespace marrowfin {
namespace {

// Keys are Int16: dictionary values past the largest key are never named.
constexpr int64_t kKeyCount = int64_t{std::numeric_limits<int16_t>::max()} + 1;

Result<uint32_t> run_of_value(const arrow::StringArray& texts, int64_t i, const RunLookup& runs) {
  MF_TRY_ASSIGN(std::string_view acquisition_id, checked_text(texts, i, "run_info"));
  return runs.position_of(acquisition_id, static_cast<uint32_t>(i));
}

}  // namespace

Result<RunKeyMap> RunKeyMap::of(const arrow::StringArray& texts, const RunLookup& runs) {
  RunKeyMap map;
  const int64_t n = std::min(texts.length(), kKeyCount);
  // The extra slot keeps kNoRun for keys that name no value. With 3 values, key -1 becomes 65535
  // and is clamped to index 3.
  map.positions_.assign(static_cast<size_t>(n) + 1, kNoRun);
  map.value_count_ = static_cast<uint32_t>(n);
  map.identity_ = true;
  for (int64_t i = 0; i < n; ++i) {
    MF_TRY_ASSIGN(map.positions_[static_cast<size_t>(i)], run_of_value(texts, i, runs));
    // A repeated id clears this: its second copy maps to the first run's position, not to its own
    // index.
    map.identity_ = map.identity_ && map.positions_[static_cast<size_t>(i)] == static_cast<uint32_t>(i);
  }
  return map;
}

void RunKeyMap::append(std::vector<uint32_t>& out, const int16_t* keys, int64_t n) const {
  const size_t first = out.size();
  out.resize(first + static_cast<size_t>(n));
  uint32_t* to = out.data() + first;
  if (identity_) {
    // Every real file: the key is the position when it names a value.
    for (int64_t r = 0; r < n; ++r) {
      const uint32_t k = static_cast<uint16_t>(keys[r]);
      to[r] = k < value_count_ ? k : kNoRun;
    }
  } else {
    for (int64_t r = 0; r < n; ++r) to[r] = (*this)(keys[r]);
  }
}

Result<uint32_t> run_of_key(const arrow::StringArray& texts, int16_t key, const RunLookup& runs) {
  if (key < 0 || key >= texts.length()) return kNoRun;
  return run_of_value(texts, key, runs);
}

}  // namespace marrowfin
