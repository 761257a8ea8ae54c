// Failing with a message, for the refinement code.
#pragma once

#include <expected>
#include <string>

#include "core/util/general_error.hpp"

namespace marrowfin {

inline std::unexpected<GeneralError> refine_error(std::string message) {
  return std::unexpected(GeneralError(std::move(message)));
}

}  // namespace marrowfin
