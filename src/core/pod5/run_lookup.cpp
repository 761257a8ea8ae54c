/*
 * Indexes runs by acquisition id and answers lookups, trying the guessed position before the hash
 * map.
 */
#include "core/pod5/run_lookup.hpp"

namespace marrowfin {

RunLookup::RunLookup(std::span<const RunInfo> runs) {
  first_position_.reserve(runs.size());
  ids_.reserve(runs.size());
  first_with_id_.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    // try_emplace keeps the first position of a repeated id, so ids A, B, A give first_with_id_ 0,
    // 1, 0.
    auto at = first_position_.try_emplace(runs[i].acquisition_id, static_cast<uint32_t>(i)).first;
    ids_.push_back(runs[i].acquisition_id);
    first_with_id_.push_back(at->second);
  }
}

uint32_t RunLookup::position_of(std::string_view acquisition_id, uint32_t guess) const {
  if (guess < ids_.size() && ids_[guess] == acquisition_id) return first_with_id_[guess];
  auto at = first_position_.find(acquisition_id);
  return at == first_position_.end() ? kNoRun : at->second;
}

}  // namespace marrowfin
