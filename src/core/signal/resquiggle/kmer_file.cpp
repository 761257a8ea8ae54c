// KmerTable::from_file: the strict `kmer<TAB>level` table reader.
#include <cstring>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/signal/resquiggle/kmer_table.hpp"
#include "core/util/file_bytes.hpp"
#include "core/util/float_text.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {

namespace {

// Longest k-mer whose dense table of 4^k entries is addressable.
constexpr size_t kMaxDenseK = 31;

std::unexpected<GeneralError> table_error(std::string message) {
  return std::unexpected(GeneralError(std::move(message)));
}

bool ascii_only(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Remembers the k-mer texts seen so far. Texts of upper-case A, C, G, T only
// (nearly every line of a real table) map one-to-one to their index and are
// kept in a bitmap; any other text goes to a hash set.
class SeenKmers {
 public:
  // Largest k whose bitmap (4^k bits, 8 MiB at k = 13) is worth allocating.
  static constexpr size_t kBitmapMaxK = 13;

  void start(size_t k) {
    if (k <= kBitmapMaxK) bits_.assign(((size_t{1} << (2 * k)) + 63) / 64, 0);
  }

  // True when `kmer` had not been seen before.
  bool insert(std::string_view kmer) {
    if (!bits_.empty()) {
      uint64_t index = 0;
      bool upper_acgt = true;
      for (char b : kmer) {
        if (b != 'A' && b != 'C' && b != 'G' && b != 'T') {
          upper_acgt = false;
          break;
        }
        index = (index << 2) | static_cast<uint64_t>(base_code(b));
      }
      if (upper_acgt) {
        uint64_t& word = bits_[index / 64];
        const uint64_t bit = uint64_t{1} << (index % 64);
        const bool fresh = !(word & bit);
        word |= bit;
        return fresh;
      }
    }
    return others_.insert(kmer).second;
  }

 private:
  std::vector<uint64_t> bits_;
  std::unordered_set<std::string_view> others_;
};

struct Entry {
  std::string_view kmer;
  float level;
};

// The (k-mer, level) pairs of the content, in file order, each line checked
// in turn.
GeneralResult<std::vector<Entry>> parse_lines(std::string_view content) {
  std::vector<Entry> entries;
  SeenKmers seen;
  size_t first_length = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t newline = content.find('\n', pos);
    std::string_view line = content.substr(pos, newline == std::string_view::npos ? std::string_view::npos
                                                                                  : newline - pos);
    pos = newline == std::string_view::npos ? content.size() : newline + 1;
    if (!ascii_only(line) && !utf8::valid(line)) return table_error("not valid UTF-8");
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const size_t tab = line.find('\t');
    size_t fields = 1;
    for (size_t t = tab; t != std::string_view::npos; t = line.find('\t', t + 1)) ++fields;
    if (fields != 2) return table_error(fmt::format("expected 2 tab-separated columns, got {}", fields));
    const std::string_view kmer = line.substr(0, tab), level_text = line.substr(tab + 1);
    if (kmer.empty()) return table_error("empty kmer");
    if (kmer.size() % 2 == 0) return table_error(fmt::format("even kmer length {} (odd expected)", kmer.size()));
    if (first_length == 0) {
      first_length = kmer.size();
      seen.start(first_length);
      // No more lines than the content's length allows.
      entries.reserve(std::min<size_t>(content.size() / (kmer.size() + 2) + 1, size_t{1} << 26));
    }
    if (kmer.size() != first_length)
      return table_error(fmt::format("non-uniform kmer length: {} vs {}", kmer.size(), first_length));
    if (!seen.insert(kmer)) return table_error(fmt::format("duplicate kmer: {}", kmer));
    const auto level = parse_f32(level_text);
    if (!level) return table_error(fmt::format("cannot parse level '{}': {}", level_text, level.error()));
    entries.push_back({kmer, *level});
  }
  return entries;
}

}  // namespace

GeneralResult<KmerTable> KmerTable::from_file(const std::string& path) {
  MF_TRY_ASSIGN(std::string content, read_file_bytes(path));
  if (has_extension_ignoring_case(path, "gz")) {
    MF_TRY_ASSIGN(content, gunzip(content));
  }
  MF_TRY_ASSIGN(const std::vector<Entry> entries, parse_lines(content));
  if (entries.empty()) return table_error("empty kmer table file");
  const size_t k = entries.front().kmer.size();
  // 4^k must be addressable before anything is allocated for it.
  if (k > kMaxDenseK)
    return table_error(fmt::format("kmer length {} too long for a dense table (at most {})", k, kMaxDenseK));
  const uint64_t n = uint64_t{1} << (2 * k);
  if (entries.size() < n)
    return table_error(fmt::format("kmer table has {} entries, expected at least {} (4^{})", entries.size(), n, k));

  KmerTable table;
  table.k = static_cast<uint32_t>(k);
  table.levels.assign(n, 0.0f);
  for (const Entry& e : entries) {
    const auto index = kmer_index(e.kmer);
    if (!index) return table_error(fmt::format("invalid base in kmer: {}", e.kmer));
    table.levels[*index] = e.level;  // a later twin (lower case, U for T) wins
  }
  table.choose_dominant_base();
  return table;
}

}  // namespace marrowfin
