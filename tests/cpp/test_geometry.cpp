#include <gtest/gtest.h>

#include <string>

#include "core/classify/geometry.hpp"

using namespace marrowfin;

namespace {

constexpr std::string_view kMotif = "CCAGGC";
constexpr std::string_view kArm = "GGCTTCTTCTTGCTCTT";

JunctionGeometry geometry_of(std::string_view seq, uint64_t motif_offset = 3, std::string_view motif = kMotif,
                             std::string_view arm = kArm) {
  auto r = junction_geometry_for_record("r", seq, motif, arm, motif_arm_overlap(motif, arm), motif_offset);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? r->geometry : JunctionGeometry{};
}

std::string error_of(std::string_view seq, std::string_view motif = kMotif, std::string_view arm = kArm) {
  auto r = junction_geometry_for_record("r", seq, motif, arm, motif_arm_overlap(motif, arm), 3);
  EXPECT_FALSE(r);
  return r ? "" : r.error().message();
}

TEST(MotifArmOverlap, Cases) {
  EXPECT_EQ(motif_arm_overlap(kMotif, kArm), 3u);
  EXPECT_EQ(motif_arm_overlap("CCATTT", kArm), 6u);  // no tail begins the arm
  EXPECT_EQ(motif_arm_overlap("", kArm), 0u);
  EXPECT_EQ(motif_arm_overlap("GGC", kArm), 0u);
  EXPECT_EQ(motif_arm_overlap("CCAGG", "GG"), 3u);  // the arm must be as long as the tail
}

TEST(JunctionGeometry, RecordEndingAtTheArmEnd) {
  std::string seq = std::string(20, 'T') + "CCA" + std::string(kArm);
  JunctionGeometry g = geometry_of(seq);
  int64_t L = static_cast<int64_t>(seq.size());
  EXPECT_EQ(g.motif_start, 20);
  EXPECT_EQ(g.junction, 23);  // arm start
  EXPECT_EQ(g.cca_a, 22);
  EXPECT_EQ(g.arm_end, L);
  EXPECT_EQ(g.body_mid, (23 + 24) / 2);
  EXPECT_EQ(g.polya_mid, L);
  EXPECT_EQ(g.left_flank, 13);
  EXPECT_FALSE(g.right_flank);  // junction + 20 = L + 3
}

TEST(JunctionGeometry, MatchCounting) {
  std::string arm(kArm);
  // Two motifs, one followed by the arm.
  EXPECT_EQ(geometry_of("CCAGGCTT" + std::string(10, 'T') + "CCA" + arm).motif_start, 18);
  EXPECT_EQ(error_of("CCA" + arm + "TTCCA" + arm),
            "r: 2 occurrences of CCAGGC are followed by the common arm; the junction cannot be placed");
  EXPECT_EQ(error_of("TTTT"),
            "r: no CCAGGC followed by the common arm GGCTTCTTCTTGCTCTT -- the record does not end in CCA + adapter");
  // A lower-case motif never matches the upper-cased reference.
  EXPECT_EQ(error_of("CCA" + arm, "ccaggc"),
            "r: no ccaggc followed by the common arm GGCTTCTTCTTGCTCTT -- the record does not end in CCA + adapter");
}

TEST(JunctionGeometry, OverlappingOccurrenceIsNotFound) {
  // Motif "AA" with arm "AB" (overlap 1): the search finds AA at 0 and resumes
  // at 2, so the arm-followed occurrence at 1 is never seen.
  EXPECT_EQ(arm_followed_matches("AAAB", "AA", 1, "AB"), std::vector<uint64_t>{});
  EXPECT_EQ(arm_followed_matches("TAAB", "AA", 1, "AB"), std::vector<uint64_t>{1});
}

TEST(JunctionGeometry, MotifWhoseTailDoesNotBeginTheArm) {
  // k = motif length: the arm must start right after the motif.
  JunctionGeometry g = geometry_of("TTCCATTT" + std::string(kArm), 6, "CCATTT");
  EXPECT_EQ(g.motif_start, 2);
  EXPECT_EQ(g.cca_a, 7);
  EXPECT_EQ(g.junction, 8);
  EXPECT_EQ(error_of("TTCCATGGCTTCTTCTTGCTCTT", "CCATTT").substr(0, 8), "r: no CC");
}

TEST(JunctionGeometry, EmptyMotifTerminatesAndMatchesTheArmAlone) {
  EXPECT_EQ(arm_followed_matches("XXGGCTTYY", "", 0, "GGCTT"), std::vector<uint64_t>{2});
  EXPECT_EQ(arm_followed_matches("", "", 0, "GG"), std::vector<uint64_t>{});
  JunctionGeometry g = geometry_of("TTTT" + std::string(kArm), 0, "");
  EXPECT_EQ(g.motif_start, 4);
  EXPECT_EQ(g.junction, 4);
  EXPECT_EQ(g.cca_a, 3);
}

TEST(JunctionGeometry, PolyALandmark) {
  std::string head = "CCA" + std::string(kArm);
  int64_t n = static_cast<int64_t>(head.size());
  EXPECT_EQ(geometry_of(head + "AAAA").polya_mid, n + 4);      // four: L
  EXPECT_EQ(geometry_of(head + "AAAAA").polya_mid, n + 4);     // five: L - 1
  EXPECT_EQ(geometry_of(head + "AAAAAAAA").polya_mid, n + 4);  // run start + 4
  // A record of 'A' only (here an empty motif and arm "AAAAAAA" match once at 0).
  EXPECT_EQ(geometry_of("AAAAAAA", 0, "", "AAAAAAA").polya_mid, 4);
}

TEST(JunctionGeometry, WrapAroundArithmetic) {
  // An extreme motif offset wraps the junction (no signed overflow).
  std::string seq = "CCA" + std::string(kArm) + std::string(30, 'T');
  JunctionGeometry g = geometry_of(seq, UINT64_MAX);
  EXPECT_EQ(g.junction, -1);
  EXPECT_FALSE(g.left_flank);
  EXPECT_EQ(g.right_flank, 19);
  EXPECT_EQ(g.body_mid, 11);
  JunctionGeometry h = geometry_of(seq, uint64_t{1} << 63);
  EXPECT_EQ(h.junction, INT64_MIN);
  EXPECT_EQ(h.body_mid, static_cast<int64_t>(((uint64_t{1} << 63) + 24) / 2));
  EXPECT_FALSE(h.left_flank);
  EXPECT_FALSE(h.right_flank);
}

TEST(GeometryMap, RightFlankContextRule) {
  std::string arm(kArm);
  std::string a = std::string(12, 'T') + "CCA" + arm + "GATTACA";  // junction 15, flank 35 inside
  std::string b = std::string(5, 'G') + "CCA" + arm + "GATTACA";   // same context, junction 8
  std::string c = std::string(12, 'T') + "CCA" + arm + "GACTACA";  // different context
  std::string short_tail = "CCA" + arm;                              // no right flank
  uint64_t k = motif_arm_overlap(kMotif, kArm);
  auto build = [&](ReferenceMap ref) {
    auto m = build_geometry_map(ref, kMotif, kArm, k, 3);
    EXPECT_TRUE(m);
    return m ? *m : GeometryMap{};
  };
  auto same = build({{"a", a}, {"b", b}});
  EXPECT_EQ(same.at("a").right_flank, 35);
  EXPECT_EQ(same.at("b").right_flank, 28);
  EXPECT_FALSE(same.at("b").left_flank);  // junction 8 < 10
  EXPECT_EQ(same.at("a").left_flank, 5);
  EXPECT_FALSE(build({{"a", a}, {"c", c}}).at("a").right_flank);
  EXPECT_FALSE(build({{"a", a}, {"s", short_tail}}).at("a").right_flank);
  EXPECT_EQ(build({{"a", a}}).at("a").right_flank, 35);

  // The first failing record ends the build.
  auto bad = build_geometry_map({{"a", a}, {"z", "TTTT"}}, kMotif, kArm, k, 3);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("z: no CCAGGC"));
}

TEST(GeometryMap, ContextWindowMustFallOnCharacterBoundaries) {
  std::string arm(kArm);
  // junction 3; window [21, 26) starts inside the two-byte character at 20.
  std::string seq = "CCA" + arm + "\xC3\xA9TTTTTTTT";
  auto r = junction_geometry_for_record("r", seq, kMotif, kArm, 3, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->geometry.right_flank, 23);
  EXPECT_FALSE(r->right_flank_context);
  auto ok = junction_geometry_for_record("r", "CCA" + arm + "TTTTTTTT", kMotif, kArm, 3, 3);
  EXPECT_EQ(ok->right_flank_context, "TTTTT");
}

}  // namespace
