/*
 * Checks how one BAM record becomes an anchored read or a skip reason, together with the record
 * decoding and move packing beneath it. Scan tests mostly take the read from aligned_read, change
 * a field or its tags, and send it through scan, which encodes it, decodes the bytes and calls
 * scan_record with a context made from Fixture. With the default CIGAR reference position n aligns
 * to query n, so expected queries can be read straight off the geometry. Tests that change the
 * fixture ask it for another context afterwards. Decoding tests instead cut or patch the encoded
 * bytes at offsets taken from the record layout.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>

#include "bam_record_builder.hpp"
#include "core/classify/anchor.hpp"

using namespace marrowfin;
using bam_test::RecordBuilder;

namespace {

// The expected numbers below derive from these positions. The flanks lie 10 before and 20 after
// the junction, which gives interpolation unequal weights, and arm_end is one past the last arm
// base, so 50 means that base 49 ends the arm.
JunctionGeometry test_geometry() {
  JunctionGeometry g;
  g.motif_start = 30;
  g.junction = 33;
  g.cca_a = 32;
  g.arm_end = 50;
  g.body_mid = 28;
  g.polya_mid = 70;
  g.left_flank = 23;
  g.right_flank = 53;
  return g;
}

// Reference 0 has a geometry and reference 1 has a name but none, which separates a missing
// geometry from a reference index out of range. The offsets are relative to the junction: with 33
// they ask for reference 31, 33, 34 and 38.
struct Fixture {
  GeometryMap geometry{{"r1", test_geometry()}};
  std::vector<std::string> names{"r1", "other"};
  std::vector<int32_t> offsets{-2, 0, 1, 5};
  uint8_t min_mapq = 1;
  ScanContext context() const { return ScanContext(names, geometry, offsets, min_mapq); }
};

// An 80-base read aligned from reference 0 with the given CIGAR, one move per base.
RecordBuilder aligned_read(std::vector<std::pair<char, uint32_t>> cigar = {{'M', 80}}) {
  RecordBuilder b;
  b.cigar = std::move(cigar);
  // Sums the operations that consume query bases. D and N consume reference alone, so a deletion
  // leaves SEQ and the move table shorter than the reference span.
  uint32_t query = 0;
  for (auto [op, n] : b.cigar)
    if (op == 'M' || op == 'I' || op == 'S' || op == '=' || op == 'X') query += n;
  b.seq.assign(query, 'A');
  for (uint32_t i = 0; i < query; ++i) b.seq[i] = "ACGT"[i % 4];
  b.moves(5, std::vector<int64_t>(query, 1));
  // For the default 80 bases this is 5 * 80 + 7 = 407, the value ExactAnchor expects.
  b.aux_int("ns", 'I', 5 * query + 7);
  b.aux_int("ts", 'c', 3);
  return b;
}

// The encoded bytes live only until this function returns, so the item handed back must not hold
// anything that points into them.
ScanItem scan(const RecordBuilder& b, const ScanContext& ctx) {
  std::vector<uint8_t> bytes = b.bytes();
  auto rec = decode_bam_record(bytes);
  EXPECT_TRUE(rec) << (rec ? "" : rec.error().message());
  return scan_record(*rec, ctx);
}

// Folds a scan into one comparable value: nullopt for an anchored read, otherwise the reason. The
// reason is read only after anchored() has been ruled out.
std::optional<SkipReason> skip_of(const RecordBuilder& b, const ScanContext& ctx) {
  ScanItem item = scan(b, ctx);
  if (item.anchored()) return std::nullopt;
  return item.reason;
}

TEST(ScanRecord, ExactAnchor) {
  Fixture f;
  ScanContext ctx = f.context();
  RecordBuilder b = aligned_read();
  b.mapq = 255;
  ScanItem item = scan(b, ctx);
  ASSERT_TRUE(item.anchored());
  const AnchoredRead& r = *item.read;
  EXPECT_EQ(r.anchor_source, AnchorSource::Exact);
  EXPECT_EQ(r.anchor_query, 33u);
  EXPECT_EQ(r.cca_a_query, 32u);
  // The geometry's arm_end of 50 is exclusive, so the last arm base is reference 49, at query 49.
  EXPECT_EQ(r.arm_end_query, 49u);
  EXPECT_EQ(r.body_mid_query, 28u);
  EXPECT_EQ(r.polya_mid_query, 70u);
  EXPECT_EQ(r.offset_queries, (std::vector<int64_t>{31, 33, 34, 38}));
  EXPECT_EQ(r.base_count, 80u);
  // Eighty moves of one pack into 80 set bits, which is ten full bytes.
  EXPECT_EQ(r.moves, std::vector<uint8_t>(10, 0xFF));
  EXPECT_EQ(r.stride, 5u);
  EXPECT_EQ(r.ns, 407);
  EXPECT_EQ(r.ts, 3);
  EXPECT_EQ(r.mapq, 255);
  EXPECT_EQ(r.sequence, b.seq);
  EXPECT_EQ(r.read_id.to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(*r.reference, "r1");
  // The name is shared, not copied.
  EXPECT_EQ(r.reference.get(), ctx.references()[0].name.get());
}

TEST(ScanRecord, FilterAndMappingQuality) {
  Fixture f;
  ScanContext ctx = f.context();
  // In SAM terms these are unmapped, reverse strand, secondary and supplementary, one at a time;
  // 0x914 sets all four together.
  for (uint16_t flag : {0x4, 0x10, 0x100, 0x800, 0x914}) {
    RecordBuilder b = aligned_read();
    b.flags = flag;
    EXPECT_EQ(skip_of(b, ctx), SkipReason::Filtered) << flag;
  }
  // The context knows two names, so -1 lies below the valid indexes 0 and 1, and 2 is the first
  // index past them.
  for (int32_t ref : {-1, 2, 1000}) {
    RecordBuilder b = aligned_read();
    b.ref_id = ref;
    EXPECT_EQ(skip_of(b, ctx), SkipReason::Filtered) << ref;
  }
  RecordBuilder paired = aligned_read();
  paired.flags = 0x1 | 0x40 | 0x400;  // other flags do not filter
  EXPECT_EQ(skip_of(paired, ctx), std::nullopt);

  RecordBuilder low = aligned_read();
  low.mapq = 0;
  EXPECT_EQ(skip_of(low, ctx), SkipReason::LowMapq);
  f.min_mapq = 0;
  EXPECT_EQ(skip_of(low, f.context()), std::nullopt);
  // The minimum is inclusive: at 255 a read of quality 255 passes and one of 254 is skipped.
  f.min_mapq = 255;
  RecordBuilder absent = aligned_read();
  absent.mapq = 255;  // absent counts as 255
  EXPECT_EQ(skip_of(absent, f.context()), std::nullopt);
  absent.mapq = 254;
  EXPECT_EQ(skip_of(absent, f.context()), SkipReason::LowMapq);

  RecordBuilder other = aligned_read();
  // Index 1 is a valid reference, but the geometry map has an entry for "r1" alone.
  other.ref_id = 1;
  EXPECT_EQ(skip_of(other, ctx), SkipReason::NoGeometry);
}

TEST(ScanRecord, TagRules) {
  Fixture f;
  ScanContext ctx = f.context();
  // Clears the tags that aligned_read wrote before adding the case's own. Since the first tag of a
  // name counts, leftover mv or ns tags would otherwise hide the ones under test.
  auto with_aux = [](auto&& add) {
    RecordBuilder b = aligned_read();
    b.aux.clear();
    add(b);
    return b;
  };
  std::vector<int64_t> ones(80, 1);
  auto ns = [](RecordBuilder& b) { b.aux_int("ns", 'S', 500); };
  struct Case {
    const char* what;
    RecordBuilder b;
  };
  std::vector<Case> no_tags;
  no_tags.push_back({"16-bit mv", with_aux([&](RecordBuilder& b) {
                       b.moves(5, ones, 's');
                       ns(b);
                     })});
  no_tags.push_back({"stride only", with_aux([&](RecordBuilder& b) {
                       // The array holds the stride and no moves, which counts the same as having
                       // no move table.
                       b.moves(5, {});
                       ns(b);
                     })});
  no_tags.push_back({"stride 0", with_aux([&](RecordBuilder& b) {
                       b.moves(0, ones);
                       ns(b);
                     })});
  no_tags.push_back({"mv as text", with_aux([&](RecordBuilder& b) {
                       b.aux_text("mv", "5,1,1");
                       ns(b);
                     })});
  no_tags.push_back({"no ns", with_aux([&](RecordBuilder& b) { b.moves(5, ones); })});
  no_tags.push_back({"float ns", with_aux([&](RecordBuilder& b) {
                       b.moves(5, ones);
                       b.aux_float("ns", 500);
                     })});
  // Here mv and ns are both intact, yet a record without SEQ is reported under the same reason as
  // missing tags.
  RecordBuilder empty_seq = aligned_read();
  empty_seq.seq.clear();
  no_tags.push_back({"no SEQ", empty_seq});
  for (const auto& c : no_tags) EXPECT_EQ(skip_of(c.b, ctx), SkipReason::NoTags) << c.what;

  // ts missing or not an integer: 0. The first ns counts; every integer type works.
  for (auto add_ts : std::vector<std::function<void(RecordBuilder&)>>{
           [](RecordBuilder&) {}, [](RecordBuilder& b) { b.aux_float("ts", 9); }}) {
    RecordBuilder b = with_aux([&](RecordBuilder& b) {
      b.moves(5, ones);
      add_ts(b);
      // A negative first ns is kept as it is; the 999 after it must not replace it.
      b.aux_int("ns", 's', -3);
      b.aux_int("ns", 'I', 999);
    });
    ScanItem item = scan(b, ctx);
    ASSERT_TRUE(item.anchored());
    EXPECT_EQ(item.read->ts, 0);
    EXPECT_EQ(item.read->ns, -3);
  }
  RecordBuilder big_ns = with_aux([&](RecordBuilder& b) {
    b.moves(5, ones, 'C');
    // Above the signed 32-bit maximum of 2147483647, so ns has to be carried in a wider type to
    // stay positive.
    b.aux_int("ns", 'I', 4000000000);
    b.aux_int("ts", 'i', -7);
  });
  ScanItem item = scan(big_ns, ctx);
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->ns, 4000000000);
  EXPECT_EQ(item.read->ts, -7);
}

TEST(ScanRecord, NegativeStrideIsSignExtendedUnsigned) {
  Fixture f;
  RecordBuilder b = aligned_read();
  b.aux.clear();
  // The stride is the first element of the mv array and takes that array's type. Widened with its
  // sign to 32 bits, -1 reads as 2^32 - 1 = 4294967295, while 255 in the unsigned type 'C' below
  // stays 255.
  b.moves(-1, std::vector<int64_t>(80, 1));
  b.aux_int("ns", 'I', 100);
  ScanItem item = scan(b, f.context());
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->stride, 4294967295u);
  RecordBuilder u = aligned_read();
  u.aux.clear();
  u.moves(255, std::vector<int64_t>(80, 1), 'C');
  u.aux_int("ns", 'I', 100);
  EXPECT_EQ(scan(u, f.context()).read->stride, 255u);
}

TEST(ScanRecord, JunctionInDeletionFlankInterpolationAndBackfill) {
  Fixture f;
  // Reference 33 deleted; an insertion of 6 between the junction and the
  // right flank: ref 34..43 -> q 33..42, ref 44..79 -> q 49..84.
  RecordBuilder b = aligned_read({{'M', 33}, {'D', 1}, {'M', 10}, {'I', 6}, {'M', 36}});
  ScanItem item = scan(b, f.context());
  ASSERT_TRUE(item.anchored());
  // Left flank 23 -> q 23, right flank 53 -> q 58: 23 + 35/3 = 34.67 -> 35.
  EXPECT_EQ(item.read->anchor_source, AnchorSource::FlankInterp);
  // The junction lies 10 of the 30 positions from left to right flank, hence one third of the
  // query distance 58 - 23 = 35. Interpolation is used here although reference 34, right beside
  // the junction, is aligned: it comes before backfill.
  EXPECT_EQ(item.read->anchor_query, 35u);
  // An offset in the deletion is -1 even though neighbours are aligned.
  EXPECT_EQ(item.read->offset_queries, (std::vector<int64_t>{31, -1, 33, 37}));

  // Without the right flank the nearest aligned base wins, downstream first.
  f.geometry["r1"].right_flank.reset();
  item = scan(b, f.context());
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->anchor_source, AnchorSource::Backfill);
  // Reference 32 is equally near and sits at query 32, so 33 shows that the downstream side is
  // tried first.
  EXPECT_EQ(item.read->anchor_query, 33u);  // reference 34

  // Nothing aligned within two positions of the junction.
  RecordBuilder far = aligned_read({{'M', 30}, {'D', 7}, {'M', 43}});
  // The deletion covers reference 30 to 36, and so all of 31 to 35. The right flank has to stay
  // reset at this point: reference 23 and 53 are both aligned in this read, and interpolation
  // could otherwise place the junction.
  EXPECT_EQ(skip_of(far, f.context()), SkipReason::Unanchored);
  // No alignment start.
  RecordBuilder unplaced = aligned_read();
  unplaced.pos = -1;
  EXPECT_EQ(skip_of(unplaced, f.context()), SkipReason::Unanchored);
  // Empty CIGAR.
  RecordBuilder no_cigar = aligned_read();
  no_cigar.cigar.clear();
  EXPECT_EQ(skip_of(no_cigar, f.context()), SkipReason::Unanchored);
}

TEST(ScanRecord, ArmPositionsAreNeverFilledFromBeyondTheArm) {
  Fixture f;
  // Reference 48 and 49 deleted: the arm's last base (49) may not take 50 or
  // 51, so it takes 47.
  RecordBuilder b = aligned_read({{'M', 48}, {'D', 2}, {'M', 30}});
  ScanItem item = scan(b, f.context());
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->arm_end_query, 47u);
  // Reference 47..49 deleted: 49 stays unresolved.
  RecordBuilder c = aligned_read({{'M', 47}, {'D', 3}, {'M', 30}});
  item = scan(c, f.context());
  ASSERT_TRUE(item.anchored());
  // The search goes back two positions at most: 48 and 47 are deleted and 46 is out of reach. A
  // read without an arm end is still anchored.
  EXPECT_FALSE(item.read->arm_end_query);
}

TEST(ScanRecord, QueryOutOfRangeCountsOnlyMovesOfOne) {
  Fixture f;
  RecordBuilder b = aligned_read();
  b.aux.clear();
  // The table has 80 entries, but the 20 that stay at 2 add no base, so the base count is 60.
  std::vector<int64_t> moves(80, 2);  // 2 is not a move
  for (int i = 0; i < 60; ++i) moves[i] = 1;
  b.moves(5, moves);
  b.aux_int("ns", 'I', 1000);
  // polya_mid (70) resolves to query 70, not below 60 set bits.
  EXPECT_EQ(skip_of(b, f.context()), SkipReason::QueryOutOfRange);
  moves.assign(80, 1);
  // The count drops to 79, and the highest query the geometry and offsets ask for is 70, so the
  // read passes.
  moves[79] = 2;  // the last base is not a move; 79 is not wanted
  RecordBuilder c = aligned_read();
  c.aux.clear();
  c.moves(5, moves);
  c.aux_int("ns", 'I', 1000);
  ScanItem item = scan(c, f.context());
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->base_count, 79u);
  // The last byte covers bases 72 to 79, lowest bit first; with base 79 clear, the seven low bits
  // remain, which is 0x7F.
  EXPECT_EQ(item.read->moves.back(), 0x7F);
}

TEST(ScanRecord, ReadNames) {
  Fixture f;
  ScanContext ctx = f.context();
  // Without dashes, in upper case or in braces, the id parses to the same bytes and prints in one
  // lower-case form.
  for (std::string name : {"0f0e0d0c0b0a49088706050403020100", "0F0E0D0C-0B0A-4908-8706-050403020100",
                           "{0f0e0d0c-0b0a-4908-8706-050403020100}"}) {
    RecordBuilder b = aligned_read();
    b.name = name;
    ScanItem item = scan(b, ctx);
    ASSERT_TRUE(item.anchored()) << name;
    EXPECT_EQ(item.read->read_id.to_string(), "0f0e0d0c-0b0a-4908-8706-050403020100");
  }
  // The third name has the full dashed length and fails on its last character alone, which is not
  // a hex digit.
  for (std::string name : {"read1", "*", "0f0e0d0c-0b0a-4908-8706-05040302010\xff"}) {
    RecordBuilder b = aligned_read();
    b.name = name;
    EXPECT_EQ(skip_of(b, ctx), SkipReason::BadName) << name;
  }
}

TEST(ScanRecord, HostileAlignmentsCostOneCigarPass) {
  // Extreme offsets and a huge motif offset make the window of interest
  // span billions of positions; long CIGAR operations must not be stepped.
  Fixture f;
  f.offsets = {INT32_MIN, -1, 0, INT32_MAX};
  JunctionGeometry& g = f.geometry["r1"];
  g.junction = INT64_MAX - 5;  // junction + offsets wrap around
  ScanContext ctx = f.context();
  RecordBuilder b = aligned_read();
  b.cigar.clear();
  // A CIGAR length has 28 bits, so each operation is as long as the format allows. Together the 64
  // cover 17179869120 reference positions, far too many to step through within the time limit
  // below.
  for (int i = 0; i < 64; ++i) b.cigar.push_back({'M', (1u << 28) - 1});
  b.seq = "ACGT";  // SEQ length need not match the CIGAR
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(skip_of(b, ctx), SkipReason::Unanchored);
  // The same window, with the junction back in place: the aligned base of
  // the largest offset is far beyond the move table.
  f.geometry["r1"] = test_geometry();
  // Offset INT32_MAX asks for reference 33 + 2147483647 = 2147483680. The long matches do align
  // it, but to a query of the same size, while the move table has 80 bases.
  EXPECT_EQ(skip_of(b, f.context()), SkipReason::QueryOutOfRange);
  f.offsets = {INT32_MIN, -1, 0, 40};
  ScanItem item = scan(b, f.context());
  ASSERT_TRUE(item.anchored());
  // INT32_MIN reaches before the start of the reference, which gives -1 without rejecting the
  // read. The others are 33 - 1, 33 and 33 + 40, and 73 is still below 80 bases.
  EXPECT_EQ(item.read->offset_queries, (std::vector<int64_t>{-1, 32, 33, 73}));
  // One clock covers all three scans above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ScanRecord, TagWalkStopsAtATagRunningPastTheBlock) {
  Fixture f;
  ScanContext ctx = f.context();
  std::vector<int64_t> ones(80, 1);
  // A duplicate mv: the first one counts.
  RecordBuilder dup = aligned_read();
  dup.aux.clear();
  dup.moves(7, ones).moves(5, {1}).aux_int("ns", 'I', 900);
  ScanItem item = scan(dup, ctx);
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->stride, 7u);
  // A B array whose count runs past the block hides everything after it.
  RecordBuilder broken = aligned_read();
  broken.aux.clear();
  // The array holds two elements but claims a million. The walk cannot know where the next tag
  // starts, so the mv and ns that follow are not found.
  broken.aux_int("ts", 'i', 4).aux_array("xx", 'I', {1, 2}, 1000000).moves(5, ones).aux_int("ns", 'I', 900);
  EXPECT_EQ(skip_of(broken, ctx), SkipReason::NoTags);
  RecordBuilder late_ts = aligned_read();
  late_ts.aux.clear();
  // The same break placed after mv and ns costs only the ts behind it, which then falls back to 0.
  late_ts.moves(5, ones).aux_int("ns", 'I', 900).aux_array("xx", 'S', {1}, 0x7FFFFFFF).aux_int("ts", 'i', 4);
  item = scan(late_ts, ctx);
  ASSERT_TRUE(item.anchored());
  EXPECT_EQ(item.read->ts, 0);
  // Counts whose byte size overflows 32 bits do not wrap around.
  RecordBuilder wrap = aligned_read();
  wrap.aux.clear();
  // 0x40000001 elements of 4 bytes make 0x100000004 bytes. Cut to 32 bits that is 4, and the walk
  // would carry on inside the block instead of ending.
  wrap.aux_array("xx", 'I', {}, 0x40000001).moves(5, ones).aux_int("ns", 'I', 900);
  EXPECT_EQ(skip_of(wrap, ctx), SkipReason::NoTags);
  // A text field without its NUL, an unknown type and a truncated integer end the walk.
  for (std::vector<uint8_t> tail : {std::vector<uint8_t>{'x', 'x', 'Z', 'a', 'b'}, {'x', 'x', 'q', 1, 2, 3},
                                    {'t', 's', 'i', 1, 2}, {'x'}}) {
    RecordBuilder t = aligned_read();
    t.aux.clear();
    t.moves(5, ones).aux_int("ns", 'I', 900);
    // The tail is appended as raw bytes, bypassing the builder's tag methods, since these are
    // shapes that a well-formed tag cannot have.
    t.aux.insert(t.aux.end(), tail.begin(), tail.end());
    std::vector<uint8_t> bytes = t.bytes();
    auto rec = decode_bam_record(bytes);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->find_aux("ts"));
    item = scan_record(*rec, ctx);
    EXPECT_TRUE(item.anchored());
  }
}

TEST(DecodeBamRecord, FieldsAndSequenceLetters) {
  RecordBuilder b;
  b.ref_id = 3;
  b.pos = 17;
  b.mapq = 42;
  b.flags = 0x10;
  b.cigar = {{'S', 2}, {'M', 3}, {'=', 1}, {'X', 1}};
  b.seq = "=ACMGRSVTWYHKDBN";  // every code, and an odd length below
  b.aux_text("RG", "grp");
  std::vector<uint8_t> bytes = b.bytes();
  auto r = decode_bam_record(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ref_id, 3);
  EXPECT_EQ(r->pos, 17);
  EXPECT_EQ(r->mapq, 42);
  EXPECT_EQ(r->flags, 0x10);
  EXPECT_EQ(r->read_name(), b.name);
  ASSERT_EQ(r->n_cigar, 4u);
  // A CIGAR word holds the length above a 4-bit operation code. Entry 1 is 3M and M has code 0, so
  // the word is 48.
  EXPECT_EQ(r->cigar_word(1), (3u << 4) | 0u);
  std::string seq;
  r->append_sequence(seq);
  EXPECT_EQ(seq, b.seq);
  auto rg = r->find_aux("RG");
  ASSERT_TRUE(rg);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rg->value)), "grp");
  // Three bases fill one and a half bytes; the unused half byte must not come out as a fourth
  // letter.
  b.seq = "ACG";
  bytes = b.bytes();
  // append_sequence adds to the string it is given, so the earlier letters have to go first.
  seq.clear();
  decode_bam_record(bytes)->append_sequence(seq);
  EXPECT_EQ(seq, "ACG");
}

TEST(DecodeBamRecord, LengthsPastTheBlockDoNotDecode) {
  RecordBuilder b = aligned_read();
  std::vector<uint8_t> good = b.bytes();
  ASSERT_TRUE(decode_bam_record(good));
  // Takes a copy of the bytes, so each case starts from its own damaged version. A failed ASSERT
  // leaves the lambda only, and the remaining cases still run.
  auto fails = [](std::vector<uint8_t> bytes, const char* what) {
    auto r = decode_bam_record(bytes);
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().message().starts_with("invalid BAM record: ")) << r.error().message();
  };
  fails({good.begin(), good.begin() + 31}, "fixed part");
  // Name, CIGAR, SEQ and qualities each cut short.
  size_t name_end = 32 + b.name.size() + 1;
  size_t cigar_end = name_end + 4;
  size_t seq_end = cigar_end + 40;
  fails({good.begin(), good.begin() + name_end - 1}, "name");
  fails({good.begin(), good.begin() + cigar_end - 1}, "cigar");
  fails({good.begin(), good.begin() + seq_end - 1}, "seq");
  fails({good.begin(), good.begin() + seq_end + 79}, "qual");
  // Lengths too large for the block.
  std::vector<uint8_t> huge_seq = good;
  uint32_t l_seq = 0xFFFFFFFF;
  std::memcpy(huge_seq.data() + 16, &l_seq, 4);
  fails(huge_seq, "l_seq");
  std::vector<uint8_t> huge_cigar = good;
  // Bytes 12 and 13 hold the operation count. At 65535 the CIGAR alone would need 262140 bytes.
  huge_cigar[12] = 0xFF;
  huge_cigar[13] = 0xFF;
  fails(huge_cigar, "n_cigar_op");
  std::vector<uint8_t> no_nul = good;
  no_nul[name_end - 1] = 'x';
  fails(no_nul, "NUL");
  // Extra NULs after the name are padding.
  RecordBuilder padded = aligned_read();
  // The explicit length is what adds the two NULs; built from the bare literal, the string would
  // be empty.
  padded.name += std::string("\0\0", 2);
  std::vector<uint8_t> padded_bytes = padded.bytes();
  EXPECT_EQ(decode_bam_record(padded_bytes)->name, b.name);
  std::vector<uint8_t> zero_name = good;
  // Byte 8 is the name length, which counts the NUL and therefore cannot be 0.
  zero_name[8] = 0;
  fails(zero_name, "l_read_name 0");
  // Exactly fitting, with no aux data at all.
  RecordBuilder bare;
  bare.seq = "A";
  std::vector<uint8_t> bytes = bare.bytes();
  auto r = decode_bam_record(bytes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aux.empty());
  EXPECT_FALSE(r->find_aux("mv"));
}

TEST(DecodeBamRecord, LongCigarFromTheCgTag) {
  RecordBuilder b = aligned_read();
  // This is the placeholder BAM uses when the real CIGAR has too many operations for its 16-bit
  // count: the whole read soft-clipped, then a skip over the reference span. The decoder must put
  // the CG array in its place. The placeholder aligns no base, so the scan at the end anchors only
  // through the 80M taken from the tag.
  b.cigar = {{'S', 80}, {'N', 80}};
  b.aux_array("CG", 'I', {(80 << 4) | 0});
  std::vector<uint8_t> bytes = b.bytes();
  auto r = decode_bam_record(bytes);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->n_cigar, 1u);
  EXPECT_EQ(r->cigar_word(0), 80u << 4);
  Fixture f;
  EXPECT_TRUE(scan_record(*r, f.context()).anchored());
}

TEST(PackMoveBits, MatchesElementwiseRule) {
  EXPECT_EQ(pack_move_bits(5, std::vector<uint8_t>{}), std::vector<uint8_t>{});
  // No entry equals 1, so all bits are zero and trimming leaves nothing.
  EXPECT_EQ(pack_move_bits(5, std::vector<uint8_t>{0, 2, 0xFF}), std::vector<uint8_t>{});
  // Entries 0 and 2 set bits 0 and 2 of the first byte, giving 0x05, and entry 8 sets bit 0 of the
  // second.
  EXPECT_EQ(pack_move_bits(5, std::vector<uint8_t>{1, 0, 1, 0, 0, 0, 0, 0, 1}), (std::vector<uint8_t>{0x05, 0x01}));
  // Trailing zero bytes are removed, inner ones kept.
  std::vector<uint8_t> m(40, 0);
  m[0] = 1;
  // Entry 17 is bit 1 of byte 2, hence 0x02. Bytes 3 and 4 are trimmed, while the zero byte 1
  // stays because it holds the later one in place.
  m[17] = 1;
  EXPECT_EQ(pack_move_bits(5, m), (std::vector<uint8_t>{0x01, 0x00, 0x02}));
  // The fixed seed makes a failing trial repeatable. Lengths run from 0 to 69, so partly filled
  // last bytes occur too.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<uint8_t> moves(rng() % 70);
    // About a quarter of the values span the whole byte range and the rest are 0, 1 or 2, so ones
    // are common and sit among values that must not count.
    for (auto& v : moves) v = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : rng() % 3);
    std::vector<uint8_t> expect((moves.size() + 7) / 8);
    for (size_t i = 0; i < moves.size(); ++i)
      if (moves[i] == 1) expect[i / 8] |= uint8_t(1u << (i % 8));
    while (!expect.empty() && expect.back() == 0) expect.pop_back();
    EXPECT_EQ(pack_move_bits(5, moves), expect);
  }
}

TEST(SkipReasonNames, InCodeOrder) {
  EXPECT_STREQ(skip_reason_name(SkipReason::Filtered), "filtered");
  EXPECT_STREQ(skip_reason_name(SkipReason::QueryOutOfRange), "query_out_of_range");
  EXPECT_STREQ(skip_reason_name(SkipReason::BadName), "bad_name");
  EXPECT_STREQ(anchor_source_name(AnchorSource::FlankInterp), "flank_interp");
}

}  // namespace
