// The BAM header: magic, SAM header text and binary reference dictionary.
#pragma once

#include <string>
#include <vector>

#include "core/classify/bgzf_reader.hpp"

namespace marrowfin {

// Reads the header from the start of the stream and returns the reference
// sequence names in dictionary order (the order of the records' reference
// ids). When the SAM text lists @SQ lines they must equal the binary
// dictionary, in order, by name and length.
GeneralResult<std::vector<std::string>> read_bam_header(BgzfReader& in);

// The @SQ lines of a SAM header text as (name, length) pairs, in order.
struct SamReference {
  std::string name;
  uint64_t length;
  friend bool operator==(const SamReference&, const SamReference&) = default;
};
GeneralResult<std::vector<SamReference>> sam_header_references(std::string_view text);

}  // namespace marrowfin
