// parse_read_id lives apart from read_id.cpp: it builds a Pod5Error, and the
// error values themselves hold ReadIds, so the id type stays below the errors.
#include <string>

#include "core/util/error.hpp"
#include "core/util/read_id.hpp"

namespace marrowfin {

std::expected<ReadId, Pod5Error> parse_read_id(std::string_view text) {
  if (auto id = ReadId::from_text(text)) return *id;
  return std::unexpected(Pod5Error(err::InvalidUuid{"Invalid format: '" + std::string(text) + "'"}));
}

}  // namespace marrowfin
