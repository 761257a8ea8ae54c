// Writing a design as the compact JSON text stored in a sidecar.
#pragma once

#include <string>

#include "core/pod5/sidecar/model.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// {"key_columns":[...],"value_columns":[...],"rows":[[...],...]}: members in
// this order, no white space, only the escapes JSON requires (control
// characters below 0x20, the quote and the backslash; '/', 0x7F and
// non-ASCII text copied). Text that is not valid UTF-8 fails with
// "design serialization failed: {}".
Result<std::string> design_json(const Design& design);

}  // namespace marrowfin
