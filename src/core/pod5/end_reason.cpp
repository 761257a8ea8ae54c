/*
 * Converts end reasons to their names and back through one table indexed by the enum's value.
 * Codes outside the table and unlisted names both fall back to unknown.
 */
#include <array>

#include "core/pod5/reads_table.hpp"

namespace marrowfin {
namespace {

constexpr std::array<std::string_view, kEndReasonCount> kNames = {
    "unknown",
    "mux_change",
    "unblock_mux_change",
    "data_service_unblock_mux_change",
    "signal_positive",
    "signal_negative",
    "api_request",
    "device_data_error",
    "analysis_config_change",
    "paused",
};

}  // namespace

std::string_view end_reason_name(EndReason code) {
  auto i = static_cast<size_t>(code);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

EndReason end_reason_from_name(std::string_view name) {
  // Dispatch on length first: at most two names share one.
  switch (name.size()) {
    // These are the lengths of the names in kNames. A new name of another length needs its case
    // here, or it would come back as Unknown.
    case 6:
    case 7:
    case 10:
    case 11:
    case 15:
    case 17:
    case 18:
    case 22:
    case 31:
      for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return static_cast<EndReason>(i);
      break;
    default:
      break;
  }
  return EndReason::Unknown;
}

const std::string& ReadData::pore_type_text() const {
  static const std::string empty;
  return pore_type ? *pore_type : empty;
}

}  // namespace marrowfin
