// The run_info column of a reads batch: each dictionary key mapped to the
// run its dictionary text (an acquisition id) names in the file's run table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <arrow/array.h>

#include "core/pod5/run_lookup.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// Made once per bound batch from the column's dictionary values (Utf8
// texts: a dictionary of other values names no acquisition and is refused
// before this). A key outside the dictionary, or one whose text no run
// holds, gives kNoRun.
class RunKeyMap {
 public:
  RunKeyMap() = default;
  static Result<RunKeyMap> of(const arrow::StringArray& texts, const RunLookup& runs);

  uint32_t operator()(int16_t key) const {
    // A negative key, as unsigned, lies past every value: on the kNoRun after them.
    return positions_[std::min<uint32_t>(static_cast<uint16_t>(key), value_count_)];
  }

  // Appends the run of each of `n` keys.
  void append(std::vector<uint32_t>& out, const int16_t* keys, int64_t n) const;

 private:
  // By key, for the values an Int16 key can name, then kNoRun.
  std::vector<uint32_t> positions_{kNoRun};
  uint32_t value_count_ = 0;
  bool identity_ = false;  // positions_[k] == k: the dictionary lists the runs in table order
};

// The run of one key of the column's dictionary values, looked up for it
// alone (one row decoded by name). Same rule as RunKeyMap.
Result<uint32_t> run_of_key(const arrow::StringArray& texts, int16_t key, const RunLookup& runs);

}  // namespace marrowfin
