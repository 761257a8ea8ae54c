/*
 * Finds the one place in a reference record where the motif runs into the adapter arm and derives
 * the other landmarks from it. A record with no such place, or with several, is an error, and
 * build_geometry_map stops at the first one. The map is built in two steps, because whether right
 * flanks stay is known only after every record's context has been compared.
 */
#include "core/classify/geometry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/result.hpp"

namespace marrowfin {
namespace {

// Positions follow 64-bit wrap-around arithmetic: add in unsigned, read as signed.
int64_t wrap_add(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + b); }
int64_t wrap_add(int64_t a, int64_t b) { return wrap_add(a, static_cast<uint64_t>(b)); }

bool in_record(int64_t pos, uint64_t length) { return pos >= 0 && static_cast<uint64_t>(pos) < length; }

// UTF-8 continuation bytes have the top bits 10, so an offset pointing at one would cut a
// character in two. Offset 0 and offsets at or past the end count as boundaries.
bool is_char_boundary(std::string_view text, uint64_t i) {
  return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
}

// With 12 trailing 'A's in 100 bytes the run starts at 88 and the landmark is 92; with only 4 the
// result is 100, one past the last base.
int64_t polya_landmark(std::string_view sequence) {
  uint64_t length = sequence.size();
  uint64_t run_start = length;
  while (run_start > 0 && sequence[run_start - 1] == 'A') --run_start;
  return length - run_start < 5 ? static_cast<int64_t>(length) : static_cast<int64_t>(run_start + 4);
}

std::optional<std::string> right_flank_context(std::string_view sequence, int64_t junction) {
  uint64_t length = sequence.size();
  if (!in_record(wrap_add(junction, int64_t{20}), length)) return std::nullopt;
  int64_t from = std::max<int64_t>(0, wrap_add(junction, int64_t{18}));
  // Near the record's end the window is cut short: junction 50 in 72 bytes gives bytes 68 to 71,
  // four characters instead of five.
  int64_t to = std::min<int64_t>(static_cast<int64_t>(length), wrap_add(junction, int64_t{23}));
  if (to < from || !is_char_boundary(sequence, from) || !is_char_boundary(sequence, to)) return std::nullopt;
  return std::string(sequence.substr(from, to - from));
}

}  // namespace

// The result is the offset in the motif at which the arm begins. Trying k upwards finds the
// longest shared stretch first: "CCAGG" with arm "GGTT" gives 3, as the tail "GG" opens the arm.
// With nothing shared it is the motif's length, so the arm follows directly.
uint64_t motif_arm_overlap(std::string_view motif, std::string_view arm) {
  for (size_t k = 0; k < motif.size(); ++k) {
    size_t tail = motif.size() - k;
    if (arm.size() >= tail && motif.substr(k) == arm.substr(0, tail)) return k;
  }
  return motif.size();
}

std::vector<uint64_t> arm_followed_matches(std::string_view sequence, std::string_view motif,
                                           uint64_t overlap, std::string_view arm) {
  std::vector<uint64_t> kept;
  // An empty motif matches everywhere; step one byte so the search ends.
  size_t step = std::max<size_t>(motif.size(), 1);
  size_t p = sequence.find(motif);
  while (p != std::string_view::npos) {
    uint64_t arm_start = p + overlap;
    // The remaining length is subtracted only after arm_start is known to be inside, so the
    // unsigned difference cannot wrap.
    if (arm_start <= sequence.size() && arm.size() <= sequence.size() - arm_start &&
        sequence.compare(arm_start, arm.size(), arm) == 0)
      kept.push_back(p);
    // The search moves past a match whether or not the arm followed it. The check also ends an
    // empty motif's search, whose last match is at the end of the text.
    if (p + step > sequence.size()) break;
    p = sequence.find(motif, p + step);
  }
  return kept;
}

GeneralResult<RecordGeometry> junction_geometry_for_record(std::string_view name, std::string_view sequence,
                                                           std::string_view motif, std::string_view arm,
                                                           uint64_t overlap, uint64_t motif_offset) {
  std::vector<uint64_t> matches = arm_followed_matches(sequence, motif, overlap, arm);
  if (matches.empty())
    return std::unexpected(GeneralError(
        fmt::format("{}: no {} followed by the common arm {} -- the record does not end in CCA + adapter",
                    name, motif, arm)));
  if (matches.size() > 1)
    return std::unexpected(GeneralError(
        fmt::format("{}: {} occurrences of {} are followed by the common arm; the junction cannot be placed",
                    name, matches.size(), motif)));

  uint64_t length = sequence.size();
  int64_t p = static_cast<int64_t>(matches[0]);
  // In "GGCCAGGTT" with motif "CCAGG", arm "GGTT" and overlap 3, p is 2 and the arm starts at 5,
  // so cca_a is 4 and arm_end is 9.
  int64_t arm_start = wrap_add(p, overlap);
  RecordGeometry out;
  JunctionGeometry& g = out.geometry;
  g.motif_start = p;
  g.junction = wrap_add(p, motif_offset);
  g.cca_a = wrap_add(arm_start, int64_t{-1});
  g.arm_end = wrap_add(arm_start, static_cast<uint64_t>(arm.size()));
  g.body_mid = static_cast<int64_t>((static_cast<uint64_t>(g.junction) + 24) / 2);
  g.polya_mid = polya_landmark(sequence);
  if (int64_t left = wrap_add(g.junction, int64_t{-10}); in_record(left, length)) g.left_flank = left;
  if (int64_t right = wrap_add(g.junction, int64_t{20}); in_record(right, length)) g.right_flank = right;
  out.right_flank_context = right_flank_context(sequence, g.junction);
  return out;
}

GeneralResult<GeometryMap> build_geometry_map(const ReferenceMap& reference, std::string_view motif,
                                              std::string_view arm, uint64_t overlap, uint64_t motif_offset) {
  GeometryMap out;
  out.reserve(reference.size());
  std::optional<std::string> first_context;
  bool contexts_agree = true;
  bool first = true;
  for (const auto& [name, sequence] : reference) {
    MF_TRY_ASSIGN(RecordGeometry record,
                  junction_geometry_for_record(name, sequence, motif, arm, overlap, motif_offset));
    if (first) {
      first_context = record.right_flank_context;
      // A first record without a context already settles the outcome: every right flank is
      // dropped, even if all the other records agree.
      contexts_agree = first_context.has_value();
      first = false;
    } else if (!record.right_flank_context || record.right_flank_context != first_context) {
      contexts_agree = false;
    }
    out.emplace(name, record.geometry);
  }
  if (!contexts_agree)
    for (auto& [name, g] : out) g.right_flank.reset();
  return out;
}

}  // namespace marrowfin
