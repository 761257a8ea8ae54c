/*
 * Maps a fixed set of reference positions onto the query of one BAM record and picks the anchor
 * among them. The context works out those positions and a window around them once per header
 * reference. A scan then cuts the CIGAR to runs inside the window, resolves each position from the
 * runs, chooses the anchor and checks the resolved indices against the move count. The wanted,
 * resolved and used vectors are parallel, so the constructor's push order must agree with the
 * indices the scan reads by. The first check that fails decides the skip reason.
 */
#include "core/classify/anchor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/classify/move_bits.hpp"
#include "core/util/bit_count.hpp"

namespace marrowfin {
namespace {

// Order of the wanted positions; the offsets follow, then the flanks present.
enum WantedIndex : size_t {
  kCcaA = 0,
  kJunction = 1,
  kArmLast = 2,
  kBodyMid = 3,
  kPolyaMid = 4,
  // With both flanks present, the left one sits at kFirstOffset plus the number of offsets and the
  // right one directly after: slots 7 and 8 for two offsets. A lone right flank would take the
  // left one's slot, so these slots are read only when both exist.
  kFirstOffset = 5,
};

constexpr uint16_t kFilteredFlags = 0x914;  // unmapped, reverse, secondary, supplementary

// Reference positions use 64-bit wrap-around arithmetic: add unsigned, read signed.
int64_t wrap_add(int64_t a, int64_t b) {
  // Signed overflow is undefined, while unsigned addition wraps and the cast back keeps the bits:
  // INT64_MAX + 1 gives INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// A run of reference positions aligned to consecutive query positions,
// already cut to the window of interest.
struct AlignedRun {
  int64_t ref_start;
  uint64_t query_start;
  uint64_t length;
};

// An entry of `used` has meaning only where the same entry of `resolved` is not negative.
struct Scratch {
  std::vector<AlignedRun> runs;
  std::vector<int64_t> resolved;  // query index per wanted position, -1 when none
  std::vector<int64_t> used;      // reference position it was taken from
};

// One pass over the CIGAR; each M/=/X operation is intersected with
// [lo, hi] rather than stepped through, so hostile lengths cost nothing.
void collect_aligned_runs(const BamRecordView& record, int64_t lo, int64_t hi,
                          std::vector<AlignedRun>& runs) {
  // Cleared ahead of the early return, so that runs of the preceding record cannot be taken for
  // this one's.
  runs.clear();
  if (record.pos < 0 || record.n_cigar == 0 || lo > hi) return;
  int64_t ref = record.pos;
  uint64_t query = 0;
  for (uint32_t i = 0; i < record.n_cigar; ++i) {
    uint32_t word = record.cigar_word(i);
    // The length is in the upper 28 bits and the operation in the lower 4: 0x324 is length 50,
    // operation 4 (S).
    int64_t len = word >> 4;
    switch (static_cast<CigarOp>(word & 0xF)) {
      case CigarOp::M:
      case CigarOp::Eq:
      case CigarOp::X: {
        // With ref 100, query 10, length 50 and window [120, 130], the run becomes {120, 30, 11}.
        // Since ref never moves back, runs come out ascending and disjoint, which the binary
        // search in aligned_query needs.
        int64_t first = std::max(ref, lo);
        int64_t last = std::min(ref + len - 1, hi);
        if (len > 0 && first <= last)
          runs.push_back(
              {first, query + static_cast<uint64_t>(first - ref), static_cast<uint64_t>(last - first + 1)});
        ref += len;
        query += static_cast<uint64_t>(len);
        break;
      }
      case CigarOp::I:
      case CigarOp::S:
        query += static_cast<uint64_t>(len);
        break;
      case CigarOp::D:
      case CigarOp::N:
        // Only the reference advances, which leaves a gap between runs; positions in it have no
        // query index.
        ref += len;
        break;
      default:  // H, P and codes BAM does not define move nothing
        break;
    }
  }
}

// The query index aligned to reference position `ref`, or -1.
int64_t aligned_query(const std::vector<AlignedRun>& runs, int64_t ref) {
  // Finds the first run that starts after `ref`; the run before it is the only one that can hold
  // `ref`.
  auto it = std::upper_bound(runs.begin(), runs.end(), ref,
                             [](int64_t v, const AlignedRun& run) { return v < run.ref_start; });
  if (it == runs.begin()) return -1;
  --it;
  // For the run {120, 30, 11}, ref 125 gives query 35, while ref 131 is 11 into the run, past its
  // end, and gives -1.
  uint64_t into = static_cast<uint64_t>(ref) - static_cast<uint64_t>(it->ref_start);
  return into < it->length ? static_cast<int64_t>(it->query_start + into) : -1;
}

// Fills every wanted position from itself or the nearest aligned base within
// two positions, downstream first; never from the arm's end or beyond for a
// position inside the arm.
void neighbour_fill(const std::vector<int64_t>& wanted, int64_t arm_end, Scratch& s) {
  s.resolved.assign(wanted.size(), -1);
  s.used.assign(wanted.size(), 0);
  if (s.runs.empty()) return;
  for (size_t j = 0; j < wanted.size(); ++j) {
    int64_t w = wanted[j];
    // Candidates are tried in the order w, w+1, w-1, w+2, w-2, and the first aligned one wins.
    for (int64_t d = 0; d <= 2 && s.resolved[j] < 0; ++d) {
      for (int64_t c : {wrap_add(w, d), wrap_add(w, -d)}) {
        // With arm_end 50, a wanted 49 may borrow from 48 or 47 but not from 50 or 51; a wanted 50
        // may borrow from either side.
        if (!(w >= arm_end || c < arm_end)) continue;
        int64_t q = aligned_query(s.runs, c);
        if (q >= 0) {
          s.resolved[j] = q;
          s.used[j] = c;
          break;
        }
      }
    }
  }
}

// Counts the set mask bits in groups of eight, then in the 0 to 7 elements left: 19 elements make
// two groups and a tail of 3.
uint64_t count_moves(std::span<const uint8_t> moves) {
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 8 <= moves.size(); i += 8) count += bit_count(move_mask8(moves.data() + i));
  return count + bit_count(move_mask_tail(moves.data() + i, moves.size() - i));
}

uint64_t round_to_query(double q) {
  double r = std::round(q);  // half away from zero
  // Casting a double of 2^64 or more to uint64_t is undefined, so such values saturate. A negative
  // or NaN argument must be kept out by the caller.
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(r);
}

std::optional<uint64_t> optional_query(int64_t q) {
  return q >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(q)) : std::nullopt;
}

ScanItem skipped(SkipReason reason) { return ScanItem{nullptr, reason}; }

}  // namespace

const char* skip_reason_name(SkipReason reason) {
  // Indexed by the enum value, so the order must follow SkipReason. A new reason needs a name here
  // and a higher kSkipReasonCount; a missing name would leave a null pointer.
  static constexpr const char* kNames[kSkipReasonCount] = {
      "filtered", "low_mapq", "no_geometry", "no_tags", "unanchored", "query_out_of_range", "bad_name"};
  return kNames[static_cast<size_t>(reason)];
}

const char* anchor_source_name(AnchorSource source) {
  static constexpr const char* kNames[] = {"exact", "flank_interp", "backfill"};
  return kNames[static_cast<size_t>(source)];
}

ScanContext::ScanContext(std::span<const std::string> header_names, const GeometryMap& geometry,
                         std::vector<int32_t> offsets, uint8_t min_mapq)
    : offsets_(std::move(offsets)), min_mapq_(min_mapq) {
  references_.reserve(header_names.size());
  // Names without geometry still get an entry, because a record's ref_id indexes this vector
  // directly.
  for (const std::string& name : header_names) {
    Reference ref;
    ref.name = std::make_shared<const std::string>(name);
    if (auto it = geometry.find(name); it != geometry.end()) {
      const JunctionGeometry& g = it->second;
      ref.geometry = g;
      // The order must match WantedIndex. arm_end is one past the arm, so the last arm position is
      // one less.
      ref.wanted = {g.cca_a, g.junction, wrap_add(g.arm_end, -1), g.body_mid, g.polya_mid};
      // Reads the member, because the parameter has already been moved from.
      for (int32_t o : offsets_) ref.wanted.push_back(wrap_add(g.junction, o));
      if (g.left_flank) ref.wanted.push_back(*g.left_flank);
      if (g.right_flank) ref.wanted.push_back(*g.right_flank);
      auto [min_it, max_it] = std::minmax_element(ref.wanted.begin(), ref.wanted.end());
      // The margin of 2 equals the reach of neighbour_fill. If that search went further,
      // neighbours at the window's edge would be missed unless this grew too.
      ref.lo = wrap_add(*min_it, -2);
      ref.hi = wrap_add(*max_it, 2);
    }
    references_.push_back(std::move(ref));
  }
}

std::vector<uint8_t> pack_move_bits(uint32_t /*stride*/, std::span<const uint8_t> moves) {
  // Ten elements with a 1 at positions 0 and 3 pack to 0x09 0x00, and the zero byte is then
  // dropped. The size of the result therefore does not tell the number of elements.
  std::vector<uint8_t> packed((moves.size() + 7) / 8);
  size_t e = 0;
  for (; 8 * e + 8 <= moves.size(); ++e) packed[e] = move_mask8(moves.data() + 8 * e);
  if (8 * e < moves.size()) packed[e] = move_mask_tail(moves.data() + 8 * e, moves.size() - 8 * e);
  while (!packed.empty() && packed.back() == 0) packed.pop_back();
  return packed;
}

std::vector<int64_t> map_reference_positions(std::span<const int32_t> offsets, int64_t junction,
                                             std::span<const int64_t> wanted,
                                             std::span<const int64_t> resolved,
                                             std::span<const int64_t> used) {
  std::vector<int64_t> out;
  out.reserve(offsets.size());
  for (int32_t o : offsets) {
    int64_t p = wrap_add(junction, o);
    int64_t q = -1;
    for (size_t j = 0; j < wanted.size(); ++j) {
      if (wanted[j] != p) continue;
      // A position filled from a neighbour counts as unaligned: junction 200 and offset 3 want
      // 203, so a base taken from 204 gives -1. The first match suffices, as equal positions
      // resolve alike.
      if (resolved[j] >= 0 && used[j] == p) q = resolved[j];
      break;
    }
    out.push_back(q);
  }
  return out;
}

ScanItem scan_record(const BamRecordView& record, const ScanContext& context) {
  const auto& references = context.references();
  // The range check must precede the lookup below, which indexes by ref_id unchecked.
  if (record.ref_id < 0 || static_cast<size_t>(record.ref_id) >= references.size() ||
      (record.flags & kFilteredFlags) != 0)
    return skipped(SkipReason::Filtered);
  if (record.mapq < context.min_mapq()) return skipped(SkipReason::LowMapq);
  const ScanContext::Reference& ref = references[record.ref_id];
  if (!ref.geometry) return skipped(SkipReason::NoGeometry);
  const JunctionGeometry& g = *ref.geometry;

  static constexpr const char* kTags[] = {"mv", "ns", "ts"};
  std::optional<BamAuxField> tags[3];
  record.find_aux_many(kTags, tags);
  const auto& mv = tags[0];
  // The first element is the stride and the rest are moves, hence at least two.
  if (!mv || mv->type != 'B' || (mv->array_type != 'c' && mv->array_type != 'C') || mv->array_count < 2)
    return skipped(SkipReason::NoTags);
  // A B:c stride is sign-extended, so -1 becomes 4294967295.
  uint32_t stride = mv->array_type == 'c'
                        ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mv->value[0])))
                        : mv->value[0];
  if (stride == 0) return skipped(SkipReason::NoTags);
  std::optional<int64_t> ns = tags[1] ? tags[1]->integer() : std::nullopt;
  if (!ns) return skipped(SkipReason::NoTags);
  // Unlike ns, ts is optional: absent or not an integer, it counts as 0.
  int64_t ts = tags[2] ? tags[2]->integer().value_or(0) : 0;
  if (record.l_seq == 0) return skipped(SkipReason::NoTags);

  // Keeps its capacity from record to record, one per thread; the two calls below reset all of its
  // vectors.
  thread_local Scratch s;
  collect_aligned_runs(record, ref.lo, ref.hi, s.runs);
  neighbour_fill(ref.wanted, g.arm_end, s);

  int64_t junction_q = s.resolved[kJunction];
  int64_t cca_a_q = s.resolved[kCcaA];
  // Only these two positions are required; the arm, body and poly(A) ones may stay unresolved.
  if (junction_q < 0 || cca_a_q < 0) return skipped(SkipReason::Unanchored);

  AnchorSource source = AnchorSource::Backfill;
  uint64_t anchor_query = static_cast<uint64_t>(junction_q);
  if (s.used[kJunction] == g.junction) {
    source = AnchorSource::Exact;
  } else if (g.left_flank && g.right_flank) {
    size_t left = kFirstOffset + context.offsets().size();
    size_t right = left + 1;
    // Both flanks must be aligned at their own positions, since a borrowed neighbour would shift
    // the line drawn between them.
    if (s.resolved[left] >= 0 && s.used[left] == *g.left_flank && s.resolved[right] >= 0 &&
        s.used[right] == *g.right_flank) {
      double ql = static_cast<double>(s.resolved[left]);
      double qr = static_cast<double>(s.resolved[right]);
      // The junction's fraction of the way between the flanks: junction 100 between 90 and 110
      // gives 0.5, and queries 50 and 74 then give 62.
      double t = static_cast<double>(wrap_add(g.junction, -*g.left_flank)) /
                 static_cast<double>(wrap_add(*g.right_flank, -*g.left_flank));
      double q = (qr - ql) * t + ql;
      // Also false for NaN, which arises when both flanks are the same position; the neighbour's
      // query index then stays the anchor.
      if (q >= 0) {
        source = AnchorSource::FlankInterp;
        anchor_query = round_to_query(q);
      }
    }
  }

  std::span<const uint8_t> move_elements(mv->value + 1, mv->array_count - 1);
  uint64_t base_count = count_moves(move_elements);
  // Covers offsets and flanks too. The sign test comes first because -1 cast to unsigned would
  // look like a huge index.
  for (int64_t q : s.resolved)
    if (q >= 0 && static_cast<uint64_t>(q) >= base_count) return skipped(SkipReason::QueryOutOfRange);

  // The UUID parser takes ASCII only, so a name that is not UTF-8 fails here too.
  std::optional<std::string_view> name = record.read_name();
  if (!name) return skipped(SkipReason::BadName);
  auto read_id = parse_read_id(*name);
  if (!read_id) return skipped(SkipReason::BadName);

  auto read = std::make_unique<AnchoredRead>();
  read->arm_end_query = optional_query(s.resolved[kArmLast]);
  read->polya_mid_query = optional_query(s.resolved[kPolyaMid]);
  read->body_mid_query = optional_query(s.resolved[kBodyMid]);
  read->reference = ref.name;
  read->sequence.reserve(record.l_seq);
  record.append_sequence(read->sequence);
  read->offset_queries =
      map_reference_positions(context.offsets(), g.junction, ref.wanted, s.resolved, s.used);
  read->moves = pack_move_bits(stride, move_elements);
  read->stride = stride;
  read->read_id = *read_id;
  read->ns = *ns;
  read->base_count = base_count;
  read->anchor_query = anchor_query;
  read->cca_a_query = static_cast<uint64_t>(cca_a_q);
  read->ts = ts;
  read->anchor_source = source;
  read->mapq = record.mapq;
  return ScanItem{std::move(read), SkipReason::Filtered};
}

}  // namespace marrowfin
