// KmerTable::from_file: the strict `kmer<TAB>level` table reader.
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/signal/resquiggle/kmer_table.hpp"
#include "core/util/fd.hpp"
#include "core/util/float_text.hpp"
#include "core/util/line_reader.hpp"
#include "core/util/utf8.hpp"

namespace marrowfin {

namespace {

// Longest k-mer whose dense table of 4^k entries is addressable.
constexpr size_t kMaxDenseK = 31;

std::unexpected<GeneralError> table_error(std::string message) {
  return std::unexpected(GeneralError(std::move(message)));
}

// A fault of one line, told with its number.
std::unexpected<GeneralError> line_error(uint64_t number, std::string_view reason) {
  return table_error(fmt::format("kmer table line {}: {}", number, reason));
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
    return others_.emplace(kmer).second;
  }

 private:
  std::vector<uint64_t> bits_;
  std::unordered_set<std::string> others_;
};

// The table as its lines arrive, each line checked in turn. Up to 13 bases
// the levels go straight into the dense table (a later twin, in lower case
// or with U for T, overwrites as it would at the end); longer k-mers, whose
// table only a file of 4^15 lines or more can fill, wait as (index, level)
// pairs until the count is known.
class TableLines {
 public:
  // `line` is the file's line `number`, for the one fault told only at the end.
  GeneralResult<void> add(std::string_view line, uint64_t number) {
    const size_t tab = line.find('\t');
    size_t fields = 1;
    for (size_t t = tab; t != std::string_view::npos; t = line.find('\t', t + 1)) ++fields;
    if (fields != 2) return table_error(fmt::format("expected 2 tab-separated columns, got {}", fields));
    const std::string_view kmer = line.substr(0, tab), level_text = line.substr(tab + 1);
    if (kmer.empty()) return table_error("empty kmer");
    if (kmer.size() % 2 == 0) return table_error(fmt::format("even kmer length {} (odd expected)", kmer.size()));
    if (k_ == 0) {
      // 4^k must be addressable before anything is allocated for it.
      if (kmer.size() > kMaxDenseK)
        return table_error(
            fmt::format("kmer length {} too long for a dense table (at most {})", kmer.size(), kMaxDenseK));
      k_ = kmer.size();
      seen_.start(k_);
      if (k_ <= SeenKmers::kBitmapMaxK) levels_.assign(size_t{1} << (2 * k_), 0.0f);
    }
    if (kmer.size() != k_) return table_error(fmt::format("non-uniform kmer length: {} vs {}", kmer.size(), k_));
    if (!seen_.insert(kmer)) return table_error(fmt::format("duplicate kmer: {}", kmer));
    const auto level = parse_f32(level_text);
    if (!level) return table_error(fmt::format("cannot parse level '{}': {}", level_text, level.error()));

    ++count_;
    const auto index = kmer_index(kmer);
    if (!index) {
      if (!invalid_) invalid_.emplace(number, kmer);  // reported once the count is known
    } else if (!levels_.empty()) {
      levels_[*index] = *level;
    } else {
      pending_.emplace_back(*index, *level);
    }
    return {};
  }

  // The levels and k once every line is in.
  GeneralResult<std::pair<std::vector<float>, uint32_t>> finish() && {
    if (count_ == 0) return table_error("empty kmer table file");
    const uint64_t n = uint64_t{1} << (2 * k_);
    if (count_ < n)
      return table_error(fmt::format("kmer table has {} entries, expected at least {} (4^{})", count_, n, k_));
    if (invalid_)
      return line_error(invalid_->first, fmt::format("invalid base in kmer: {}", invalid_->second));
    if (levels_.empty()) {
      levels_.assign(n, 0.0f);
      for (const auto& [index, level] : pending_) levels_[index] = level;
    }
    return std::pair{std::move(levels_), static_cast<uint32_t>(k_)};
  }

 private:
  size_t k_ = 0;  // of the first line; 0 before it
  uint64_t count_ = 0;
  SeenKmers seen_;
  std::vector<float> levels_;
  std::vector<std::pair<uint64_t, float>> pending_;
  // The first k-mer with a byte that is not a base, and its line number.
  std::optional<std::pair<uint64_t, std::string>> invalid_;
};

}  // namespace

GeneralResult<KmerTable> KmerTable::from_file(const std::string& path) {
  auto fd = open_for_streaming(path);
  if (!fd) return std::unexpected(GeneralError(fd.error()));
  // Opened once and read once, so that a pipe works: the first bytes decide
  // whether it is gzip, never the file name.
  LineReader lines(std::move(*fd), false, path);
  MF_TRY(lines.detect_gzip());
  TableLines table_lines;
  std::string line;
  for (uint64_t number = 1;; ++number) {
    MF_TRY_ASSIGN(const LineReader::Line got, lines.next_line(line, kMaxKmerLineBytes));
    if (got == LineReader::Line::End) break;
    if (got == LineReader::Line::TooLong)
      return table_error(fmt::format("kmer table line {} is longer than {} bytes", number, kMaxKmerLineBytes));
    if (!ascii_only(line) && !utf8::valid(line)) return line_error(number, "not valid UTF-8");
    if (line.empty()) continue;
    if (auto added = table_lines.add(line, number); !added) return line_error(number, added.error().message());
  }
  MF_TRY_ASSIGN(auto built, std::move(table_lines).finish());
  KmerTable table;
  table.levels = std::move(built.first);
  table.k = built.second;
  table.choose_dominant_base();
  return table;
}

}  // namespace marrowfin
