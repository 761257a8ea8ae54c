/*
 * Converts one read's packed move bits into sample positions and derives the spans and the mask
 * boundary from them. The bits are decoded into a list of base starts closed by the end sample;
 * BaseSpans then presents that list as one span per base, mirrored if needed. Sample arithmetic
 * goes through uint64_t, so extreme values wrap instead of causing undefined signed overflow.
 */
#include "core/classify/read_coordinates.hpp"

#include <algorithm>
#include <bit>

#include "core/util/bit_count.hpp"

namespace marrowfin {
namespace {

uint64_t count_bits(std::span<const uint8_t> bytes) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    n += bit_count(w);
  }
  for (; i < bytes.size(); ++i) n += bit_count(bytes[i]);
  return n;
}

// Sample spans of bases, mirrored against `ns` when the move table runs
// against signal time; never inverted.
class BaseSpans {
 public:
  // Keeps a reference, so the position list must outlive this object.
  BaseSpans(const std::vector<int64_t>& positions, bool reversed, int64_t ns)
      : positions_(positions), reversed_(reversed), ns_(static_cast<uint64_t>(ns)) {}

  // Needs k below base_count(), since entry k + 1 is read unchecked. Mirroring swaps the ends:
  // with ns 1000, a base at [200, 260) becomes [740, 800).
  SampleSpan span(uint64_t k) const {
    int64_t a = positions_[k], b = positions_[k + 1];
    if (reversed_) {
      int64_t mirrored_a = static_cast<int64_t>(ns_ - static_cast<uint64_t>(b));
      int64_t mirrored_b = static_cast<int64_t>(ns_ - static_cast<uint64_t>(a));
      a = mirrored_a;
      b = mirrored_b;
    }
    // The last base ends at the given end sample, which may lie before its start; ordering the
    // ends keeps such a span from being inverted.
    return {std::min(a, b), std::max(a, b)};
  }
  // The span of base k when k is a base of the read, else the unresolved span.
  SampleSpan span_if_base(int64_t k) const {
    if (k < 0 || static_cast<uint64_t>(k) + 1 >= positions_.size()) return kUnresolvedSpan;
    return span(static_cast<uint64_t>(k));
  }
  uint64_t base_count() const { return positions_.size() - 1; }

 private:
  const std::vector<int64_t>& positions_;
  bool reversed_;
  uint64_t ns_;
};

// end - start of a span, wrapping like every other sample computation.
int64_t dwell(SampleSpan span) {
  return static_cast<int64_t>(static_cast<uint64_t>(span.second) - static_cast<uint64_t>(span.first));
}

int64_t start_if_base(const BaseSpans& spans, const std::optional<uint64_t>& k) {
  if (!k || *k >= spans.base_count()) return -1;
  return spans.span(*k).first;
}

}  // namespace

const char* mask_source_name(MaskSource source) {
  // Indexed by the enumerator's value, so the order must match MaskSource.
  static constexpr const char* kNames[] = {"exact", "counted", "arm_fallback", "junction_fallback"};
  return kNames[static_cast<size_t>(source)];
}

std::vector<int64_t> decode_move_positions(std::span<const uint8_t> moves, uint32_t stride,
                                           int64_t start_sample, int64_t end_sample) {
  std::vector<int64_t> positions;
  positions.reserve(count_bits(moves) + 1);
  uint64_t start = static_cast<uint64_t>(start_sample);
  for (size_t e = 0; e < moves.size(); ++e) {
    // Visits the set bits from the lowest up, clearing each in turn. Byte 1 holding 0b101 gives
    // moves 8 and 10; with stride 5 and start 100 these are samples 140 and 150.
    for (unsigned bits = moves[e]; bits; bits &= bits - 1) {
      uint64_t move = 8 * uint64_t{e} + static_cast<unsigned>(std::countr_zero(bits));
      positions.push_back(static_cast<int64_t>(start + uint64_t{stride} * move));
    }
  }
  positions.push_back(end_sample);
  return positions;
}

ReadCoordinates compute_read_coordinates(const AnchoredRead& read, bool reversed,
                                         std::span<const int32_t> offsets, bool count_mode,
                                         uint32_t count_arm_bases) {
  std::vector<int64_t> positions = decode_move_positions(read.moves, read.stride, read.ts, read.ns);
  BaseSpans spans(positions, reversed, read.ns);
  const uint64_t base_count = spans.base_count();
  ReadCoordinates out;

  // Looked up without a bounds check, as is cca_a_query below: both must name a base of this read.
  SampleSpan junction = spans.span(read.anchor_query);
  out.junction_start = junction.first;
  out.junction_dwell = dwell(junction);

  size_t n = std::min(offsets.size(), read.offset_queries.size());
  out.offset_spans.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int32_t o = offsets[i];
    int64_t k;
    // In count mode a positive offset is counted from the anchor, ignoring the read's own query:
    // with anchor 40 and 3 arm bases, offset 2 is base 42 and offset 4 stays unresolved.
    if (count_mode && o > 0)
      k = static_cast<uint32_t>(o) <= count_arm_bases ? static_cast<int64_t>(read.anchor_query) + o : -1;
    else
      k = read.offset_queries[i];
    out.offset_spans.push_back(spans.span_if_base(k));
  }

  std::optional<int64_t> earliest_arm_start;
  for (size_t i = 0; i < n; ++i) {
    int64_t start = out.offset_spans[i].first;
    // Unresolved spans start at -1 and would otherwise win the minimum.
    if (offsets[i] <= 0 || start < 0) continue;
    earliest_arm_start = std::min(earliest_arm_start.value_or(start), start);
    out.arm_resolved_depth = std::max(out.arm_resolved_depth, offsets[i]);
  }
  // This depth looks at the read's own queries even in count mode, so it can differ from
  // arm_resolved_depth.
  for (size_t i = 0; i < n; ++i) {
    int64_t q = read.offset_queries[i];
    if (offsets[i] > 0 && q >= 0 && static_cast<uint64_t>(q) < base_count)
      out.aligner_arm_depth = std::max(out.aligner_arm_depth, offsets[i]);
  }

  // The boundary is the arm base the mode names; if that base is absent or past the read, the
  // earliest resolved arm span serves, and failing that the junction itself.
  if (count_mode && read.anchor_query + count_arm_bases < base_count) {
    out.common_start = spans.span(read.anchor_query + count_arm_bases).first;
    out.mask_source = MaskSource::Counted;
  } else if (!count_mode && read.arm_end_query && *read.arm_end_query < base_count) {
    out.common_start = spans.span(*read.arm_end_query).first;
    out.mask_source = MaskSource::Exact;
  } else if (earliest_arm_start) {
    out.common_start = *earliest_arm_start;
    out.mask_source = MaskSource::ArmFallback;
  } else {
    out.common_start = out.junction_start;
    out.mask_source = MaskSource::JunctionFallback;
  }

  SampleSpan cca_a = spans.span(read.cca_a_query);
  out.cca_a_start = cca_a.first;
  out.cca_a_dwell = dwell(cca_a);
  out.polya_mid_start = start_if_base(spans, read.polya_mid_query);
  out.body_mid_start = start_if_base(spans, read.body_mid_query);
  return out;
}

}  // namespace marrowfin
