#include "core/pod5/run_lookup.hpp"

namespace marrowfin {

RunLookup::RunLookup(std::span<const RunInfo> runs) {
  first_position_.reserve(runs.size());
  for (size_t i = 0; i < runs.size(); ++i)
    first_position_.try_emplace(runs[i].acquisition_id, static_cast<uint32_t>(i));
}

uint32_t RunLookup::position_of(std::string_view acquisition_id) const {
  auto at = first_position_.find(acquisition_id);
  return at == first_position_.end() ? kNoRun : at->second;
}

}  // namespace marrowfin
