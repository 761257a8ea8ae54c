// Finds a read's run: the reads table names it by acquisition id (the text
// of its run_info dictionary entry), not by position.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/pod5/run_info.hpp"

namespace marrowfin {

// The run_info_index of a read whose run the file's table does not hold.
inline constexpr uint32_t kNoRun = UINT32_MAX;

// Positions in one run-information table, by acquisition id. Made once per
// file; the runs it was made from need not outlive it.
class RunLookup {
 public:
  RunLookup() = default;
  explicit RunLookup(std::span<const RunInfo> runs);

  // The position of the first run whose acquisition id equals `acquisition_id`
  // byte for byte, or kNoRun. `guess` is a position likely to hold it (the
  // dictionary key: every writer lists the runs in table order), checked
  // before the id is hashed.
  uint32_t position_of(std::string_view acquisition_id, uint32_t guess = kNoRun) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> first_position_;
  std::vector<std::string> ids_;         // by position
  std::vector<uint32_t> first_with_id_;  // by position: the first position with the same id
};

}  // namespace marrowfin
