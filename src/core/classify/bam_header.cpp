/*
 * Reads a BAM header from the start of the stream and returns the reference names in the order of
 * the binary dictionary. The magic, the SAM text and the dictionary are consumed strictly in
 * sequence through one shared buffer. If the text lists references, they must equal the binary
 * ones, order included.
 */
#include "core/classify/bam_header.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/classify/byte_arena.hpp"
#include "core/util/load_le.hpp"

namespace marrowfin {
namespace {

GeneralError invalid_header() { return GeneralError("invalid BAM header"); }

// A signed 32-bit length; negative ones make the header invalid.
GeneralResult<uint32_t> read_length(BgzfReader& in, ByteArena& buf) {
  buf.clear();
  MF_TRY(buf.append_exact(in, 4));
  uint32_t v = load_le<uint32_t>(buf.data());
  // The bytes FF FF FF FF, -1 as signed, load as 4294967295 and are refused here.
  if (v > static_cast<uint32_t>(INT32_MAX)) return std::unexpected(invalid_header());
  return v;
}

GeneralError invalid_sam(std::string_view what) { return GeneralError("invalid SAM header: " + std::string(what)); }

}  // namespace

GeneralResult<std::vector<SamReference>> sam_header_references(std::string_view text) {
  std::vector<SamReference> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.starts_with("@SQ\t") && line != "@SQ") continue;
    std::optional<std::string_view> name, length;
    // Starts after "@SQ" and its tab. For "@SQ\tSN:a\tLN:90" the first field spans 4 to 8 and the
    // next starts at 9. A bare "@SQ" is too short to enter the loop and fails as lacking SN.
    for (size_t start = 4; start <= line.size();) {
      size_t end = std::min(line.find('\t', start), line.size());
      std::string_view field = line.substr(start, end - start);
      if (field.starts_with("SN:") && !name) name = field.substr(3);
      if (field.starts_with("LN:") && !length) length = field.substr(3);
      start = end + 1;
    }
    if (!name || name->empty()) return std::unexpected(invalid_sam("@SQ line without SN"));
    if (!length) return std::unexpected(invalid_sam("@SQ line without LN"));
    uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // from_chars stops at the first non-digit, so "90x" parses as 90 and only the end pointer
    // shows the rest; a value too large for 64 bits sets ec.
    if (ec != std::errc() || ptr != length->data() + length->size() || length->empty())
      return std::unexpected(invalid_sam("invalid LN value"));
    out.push_back({std::string(*name), n});
  }
  return out;
}

GeneralResult<std::vector<std::string>> read_bam_header(BgzfReader& in) {
  ByteArena buf;
  MF_TRY(buf.append_exact(in, 4));
  if (std::memcmp(buf.data(), "BAM\1", 4) != 0) return std::unexpected(invalid_header());

  MF_TRY_ASSIGN(uint32_t l_text, read_length(in, buf));
  buf.clear();
  MF_TRY(buf.append_exact(in, l_text));
  // The text may be padded with NULs.
  std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
  text = text.substr(0, text.find('\0'));
  MF_TRY_ASSIGN(std::vector<SamReference> from_text, sam_header_references(text));

  MF_TRY_ASSIGN(uint32_t n_ref, read_length(in, buf));
  std::vector<SamReference> dictionary;  // grows as entries arrive: n_ref is only a claim
  for (uint32_t i = 0; i < n_ref; ++i) {
    MF_TRY_ASSIGN(uint32_t l_name, read_length(in, buf));
    buf.clear();
    MF_TRY(buf.append_exact(in, l_name));
    // The name is stored with its terminating NUL and holds no other.
    const char* name = reinterpret_cast<const char*>(buf.data());
    // The zero test must come first, or the index l_name - 1 would wrap. The name "abc" has l_name
    // 4, and its first 3 bytes are searched for a NUL.
    if (l_name == 0 || name[l_name - 1] != '\0' || std::memchr(name, '\0', l_name - 1))
      return std::unexpected(GeneralError("invalid reference sequence name in BAM header"));
    // Copied before the next read_length, which clears the buffer `name` points into.
    std::string owned(name, l_name - 1);
    MF_TRY_ASSIGN(uint32_t l_ref, read_length(in, buf));
    dictionary.push_back({std::move(owned), l_ref});
  }

  // A text without @SQ lines is accepted, and the binary dictionary then stands alone.
  if (!from_text.empty() && from_text != dictionary)
    return std::unexpected(GeneralError("SAM header and binary reference sequence dictionaries mismatch"));
  std::vector<std::string> names;
  names.reserve(dictionary.size());
  for (auto& r : dictionary) names.push_back(std::move(r.name));
  return names;
}

}  // namespace marrowfin
