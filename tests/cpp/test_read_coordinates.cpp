/*
 * Checks how a read's move bits become sample positions, how those positions become spans, and how
 * reads vote on the orientation of the move table. Small hand-made reads have round strides, so an
 * expected sample can be worked out by hand from a base index. Tests change one read step by step,
 * so a later check depends on the fields set before it. The random vote test relies on
 * decode_move_positions, which the first test pins down.
 */
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "core/classify/orientation.hpp"
#include "core/classify/read_coordinates.hpp"

using namespace marrowfin;

namespace {

// Base positions [10, 20, 50, 60]: moves 0b101, 0b1, stride 5, ts 10, ns 60.
AnchoredRead three_bases() {
  AnchoredRead r;
  // Bits count from the lowest of each byte, first byte first: 0x05 sets bits 0 and 2, 0x01 sets
  // bit 8, so the starts are 10 + 5 * {0, 2, 8} = 10, 20, 50.
  r.moves = {0x05, 0x01};
  r.stride = 5;
  r.ts = 10;
  r.ns = 60;
  r.base_count = 3;
  r.sequence = "ACG";
  return r;
}

TEST(DecodeMovePositions, StartsThenEnd) {
  AnchoredRead r = three_bases();
  EXPECT_EQ(decode_move_positions(r.moves, 5, 10, 60), (std::vector<int64_t>{10, 20, 50, 60}));
  // With no moves only the end sample remains: the result has one entry more than there are bases.
  EXPECT_EQ(decode_move_positions({}, 5, 10, 60), (std::vector<int64_t>{60}));
  // Unsigned stride and wrap-around, never a signed overflow.
  std::vector<uint8_t> m{0x03};
  EXPECT_EQ(decode_move_positions(m, 4294967295u, INT64_MAX, 0),
            (std::vector<int64_t>{INT64_MAX, static_cast<int64_t>(uint64_t(INT64_MAX) + 4294967295u), 0}));
}

TEST(ReadCoordinates, SpansForwardAndMirrored) {
  AnchoredRead r = three_bases();
  r.anchor_query = 0;
  r.cca_a_query = 2;
  // Runs parallel to offsets; -1 means no base for that offset, and its span stays unresolved.
  r.offset_queries = {1, -1};
  std::vector<int32_t> offsets{-1, 0};
  ReadCoordinates c = compute_read_coordinates(r, false, offsets, false, 0);
  EXPECT_EQ(c.junction_start, 10);
  EXPECT_EQ(c.junction_dwell, 10);
  EXPECT_EQ(c.cca_a_start, 50);
  EXPECT_EQ(c.cca_a_dwell, 10);
  EXPECT_EQ(c.offset_spans, (std::vector<SampleSpan>{{20, 50}, kUnresolvedSpan}));
  // Mirroring maps (start, end) to (ns - end, ns - start): base 1 at (20, 50) with ns 60 becomes
  // (10, 40).
  ReadCoordinates m = compute_read_coordinates(r, true, offsets, false, 0);
  EXPECT_EQ(m.junction_start, 40);  // base 0 mirrored: (40, 50)
  EXPECT_EQ(m.junction_dwell, 10);
  EXPECT_EQ(m.cca_a_start, 0);  // base 2 mirrored: (0, 10)
  EXPECT_EQ(m.offset_spans[0], (SampleSpan{10, 40}));
  // Without arm information the mask falls back to the junction.
  EXPECT_EQ(c.mask_source, MaskSource::JunctionFallback);
  EXPECT_EQ(c.common_start, c.junction_start);
  EXPECT_EQ(c.arm_resolved_depth, 0);
  EXPECT_EQ(c.aligner_arm_depth, 0);
  EXPECT_EQ(c.polya_mid_start, -1);
  EXPECT_EQ(c.body_mid_start, -1);
}

TEST(ReadCoordinates, SpanIsNeverInvertedWhenNsIsShort) {
  AnchoredRead r = three_bases();
  r.ns = 15;  // shorter than the last base start
  r.anchor_query = 2;
  r.cca_a_query = 2;
  ReadCoordinates c = compute_read_coordinates(r, false, {}, false, 0);
  // Base 2 starts at 50 but ends at 15, so the two are put in order: start 15, dwell 50 - 15 = 35.
  EXPECT_EQ(c.junction_start, 15);
  EXPECT_EQ(c.junction_dwell, 35);
  // Samples from hostile tags wrap around instead of overflowing.
  r.moves = {0x03};
  r.stride = 4294967295u;
  r.ts = INT64_MAX;
  r.ns = INT64_MIN;
  r.base_count = 2;
  r.anchor_query = 0;
  r.cca_a_query = 1;
  for (bool reversed : {false, true}) {
    ReadCoordinates w = compute_read_coordinates(r, reversed, {}, false, 0);
    // Forward, the wrapped end becomes the start, and the distance up to INT64_MAX exceeds int64
    // and wraps to minus one stride. Mirrored, the ends are -4294967294 and 1, so the dwell is a
    // plain stride.
    EXPECT_EQ(w.junction_dwell, reversed ? 4294967295ll : -4294967295ll);
  }
}

// Ten bases at 10 samples each.
AnchoredRead ten_bases() {
  AnchoredRead r;
  r.moves = {0xFF, 0x03};
  r.stride = 10;
  r.ts = 0;
  r.ns = 100;
  r.base_count = 10;
  r.anchor_query = 2;
  r.cca_a_query = 1;
  return r;
}

TEST(ReadCoordinates, CountModeOffsetsAndDepths) {
  AnchoredRead r = ten_bases();
  std::vector<int32_t> offsets{-2, 0, 3, 6};
  r.offset_queries = {0, 2, 5, 8};
  // Here spans are counted from the anchor, base 2: offset 3 gives base 5 at 50. Offset 6 stays
  // unresolved with a count of 4, although base 8 exists.
  ReadCoordinates c = compute_read_coordinates(r, false, offsets, true, 4);
  EXPECT_EQ(c.offset_spans, (std::vector<SampleSpan>{{0, 10}, {20, 30}, {50, 60}, kUnresolvedSpan}));
  EXPECT_EQ(c.arm_resolved_depth, 3);
  // Taken from offset_queries, not from the counted spans, so it can exceed arm_resolved_depth.
  EXPECT_EQ(c.aligner_arm_depth, 6);
  EXPECT_EQ(c.mask_source, MaskSource::Counted);
  EXPECT_EQ(c.common_start, 60);  // base 2 + 4

  // Counted base at or past base_count: earliest positive-offset span.
  ReadCoordinates past = compute_read_coordinates(r, false, offsets, true, 8);
  EXPECT_EQ(past.mask_source, MaskSource::ArmFallback);
  EXPECT_EQ(past.common_start, 50);
  // ... or the junction when no positive offset resolves.
  r.anchor_query = 7;
  ReadCoordinates none = compute_read_coordinates(r, false, offsets, true, 4);
  EXPECT_EQ(none.offset_spans[2], kUnresolvedSpan);  // 7 + 3 = base_count
  EXPECT_EQ(none.mask_source, MaskSource::JunctionFallback);
  EXPECT_EQ(none.common_start, 70);
  EXPECT_EQ(none.arm_resolved_depth, 0);
  EXPECT_EQ(none.aligner_arm_depth, 6);
}

TEST(ReadCoordinates, ExactMaskAndIgnoredArmEnd) {
  AnchoredRead r = ten_bases();
  std::vector<int32_t> offsets{1, 4};
  r.offset_queries = {3, -1};
  r.arm_end_query = 6;
  r.body_mid_query = 9;
  r.polya_mid_query = 10;  // not below base_count
  ReadCoordinates c = compute_read_coordinates(r, false, offsets, false, 0);
  // The arm end, base 6, wins over the resolved positive offset 1, whose base 3 starts at 30.
  EXPECT_EQ(c.mask_source, MaskSource::Exact);
  EXPECT_EQ(c.common_start, 60);
  EXPECT_EQ(c.body_mid_start, 90);
  EXPECT_EQ(c.polya_mid_start, -1);
  EXPECT_EQ(c.arm_resolved_depth, 1);
  EXPECT_EQ(c.aligner_arm_depth, 1);
  r.arm_end_query = 10;  // equal to base_count: ignored
  ReadCoordinates f = compute_read_coordinates(r, false, offsets, false, 0);
  EXPECT_EQ(f.mask_source, MaskSource::ArmFallback);
  EXPECT_EQ(f.common_start, 30);
  // Non-positive offsets only: always the junction.
  r.offset_queries = {3, 4};
  r.arm_end_query.reset();
  std::vector<int32_t> non_positive{-3, 0};
  ReadCoordinates j = compute_read_coordinates(r, false, non_positive, false, 0);
  EXPECT_EQ(j.mask_source, MaskSource::JunctionFallback);
  EXPECT_EQ(j.common_start, j.junction_start);
  EXPECT_EQ(j.arm_resolved_depth, 0);
  EXPECT_EQ(j.aligner_arm_depth, 0);
}

TEST(DecideOrientation, BandAndPower) {
  struct Case {
    uint64_t time, reversed;
    // Unset means the votes must be refused as ambiguous.
    std::optional<bool> reversed_flag;
  };
  // Both limits are inclusive: a time share of 95 in 100 decides, as does 5 in 100, while 94 and 6
  // do not.
  for (const Case& c : {Case{95, 5, false}, Case{94, 6, std::nullopt}, Case{5, 95, true}, Case{6, 94, std::nullopt},
                        Case{100, 0, false}, Case{0, 50, true}}) {
    auto r = decide_orientation({c.time, c.reversed}, 50);
    if (c.reversed_flag) {
      ASSERT_TRUE(r) << c.time;
      EXPECT_EQ(*r, *c.reversed_flag);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "ambiguous move-table orientation: time=" + std::to_string(c.time) +
                    ", reversed=" + std::to_string(c.reversed));
    }
  }
  // The vote is unanimous, yet 49 is below the minimum of 50, so the share does not matter.
  auto weak = decide_orientation({49, 0}, 50);
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message(),
            "orientation check underpowered: 49 informative reads (need 50); pass orientation=\"time\" or "
            "orientation=\"reversed\" to override for small batches");
  // No votes and no minimum: r is NaN, no band test holds, "time".
  auto nan = decide_orientation({0, 0}, 0);
  ASSERT_TRUE(nan);
  EXPECT_FALSE(*nan);
}

TEST(OrientationVotes, PerReadRuleAndParallelSum) {
  AnchoredRead r = ten_bases();
  r.body_mid_query.reset();
  EXPECT_EQ(orientation_vote_is_reversed(r), std::nullopt);  // no body-middle base
  r.body_mid_query = 10;
  EXPECT_EQ(orientation_vote_is_reversed(r), std::nullopt);  // not below base_count
  r.body_mid_query = 5;
  EXPECT_EQ(orientation_vote_is_reversed(r), false);  // junction base starts first
  r.body_mid_query = 2;
  EXPECT_EQ(orientation_vote_is_reversed(r), true);  // same sample: reversed
  r.body_mid_query = 0;
  EXPECT_EQ(orientation_vote_is_reversed(r), true);

  // Many random reads: the pool's sum equals the sum of the one-read votes,
  // and the bit selection agrees with the decoded positions.
  std::mt19937_64 rng(11);
  std::vector<AnchoredRead> reads(20000);
  OrientationVotes expect;
  for (auto& x : reads) {
    x.moves.resize(1 + rng() % 40);
    for (auto& b : x.moves) b = static_cast<uint8_t>(rng());
    // Guarantees at least one base, without which the modulo by base_count below would divide by
    // zero.
    x.moves.back() |= 0x80;
    x.base_count = 0;
    for (uint8_t b : x.moves) x.base_count += std::popcount(b);
    x.stride = static_cast<uint32_t>(rng());
    x.ts = static_cast<int64_t>(rng());
    x.ns = 0;
    x.anchor_query = rng() % x.base_count;
    // About one read in five gets no body-middle base, and the index may equal base_count; both
    // kinds must cast no vote.
    if (rng() % 5) x.body_mid_query = rng() % (x.base_count + 1);
    std::vector<int64_t> pos = decode_move_positions(x.moves, x.stride, x.ts, x.ns);
    if (x.body_mid_query && *x.body_mid_query < x.base_count)
      ++(pos[x.anchor_query] < pos[*x.body_mid_query] ? expect.time : expect.reversed);
  }
  std::vector<const AnchoredRead*> ptrs;
  for (const auto& x : reads) ptrs.push_back(&x);
  EXPECT_EQ(count_orientation_votes(ptrs), expect);
  EXPECT_EQ(count_orientation_votes({}), OrientationVotes{});
}

}  // namespace
