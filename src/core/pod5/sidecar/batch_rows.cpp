/*
 * Parses the text form of signal batch sizes into runs of equal row counts, using
 * parse_decimal_u64 for both numbers: 3x1000,1x250 means three batches of 1000 rows, then one of
 * 250.
 */
#include "core/pod5/sidecar/batch_rows.hpp"

namespace marrowfin {

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

std::optional<BatchRowRuns> parse_signal_batch_rows(std::string_view text) {
  constexpr uint64_t kBatchLimit = uint64_t{1} << 32;
  BatchRowRuns runs;
  uint64_t batches = 0;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    size_t x = piece.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    auto n = parse_decimal_u64(piece.substr(0, x));
    auto v = parse_decimal_u64(piece.substr(x + 1));
    if (!n || !v || *n == 0) return std::nullopt;
    // batches stays below the limit, so this subtraction cannot wrap and the total stays under
    // 2^32.
    if (*n >= kBatchLimit - batches) return std::nullopt;
    batches += *n;
    if (!runs.empty() && runs.back().rows == *v) {
      // Neighbours with equal row counts merge: 2x100,3x100 becomes one run of 5 batches.
      runs.back().batches += *n;
    } else {
      runs.push_back({*n, *v});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return runs;
}

}  // namespace marrowfin
