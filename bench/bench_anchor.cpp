// Junction anchoring throughput.
// 1. decode_bam_record + scan_record over 100k synthetic tRNA-sized records
//    (150 bases, 900 move elements, 8 offsets) on one thread, against zlib
//    inflating the same record stream cut into BGZF-sized blocks compressed
//    at level 6. Ratio scan rate / inflate rate: held to >= 1.
// 2. count_orientation_votes over 1M anchored reads: full pool against one
//    thread. Held to >= 0.5 x pool size.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/classify/anchor.hpp"
#include "core/classify/orientation.hpp"
#include "core/util/parallel.hpp"

using namespace marrowfin;

namespace {

// Returns the shortest of the runs, as outside load can only lengthen a time. The callable runs in
// full reps times, so it must reset its own counters and containers at the start of each run.
double best_time(const std::function<void()>& run, int reps = 5) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Appends the value's bytes in the host's memory order, which matches BAM's little-endian layout
// only on a little-endian machine. The width comes from T, so the casts at the call sites decide
// how many bytes a field takes.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}
// Writes only the two letters and the type code. The caller must append a value of exactly that
// type next, or the tags after it are misread.
void put_tag(std::vector<uint8_t>& out, const char* tag, char type) {
  out.push_back(tag[0]);
  out.push_back(tag[1]);
  out.push_back(type);
}

constexpr std::string_view kArm = "GGCTTCTTCTTGCTCTT";

std::string make_reference(std::mt19937& rng) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "ACGT"[rng() % 4];
  std::string tail;
  for (int i = 0; i < 40; ++i) tail += "ACT"[rng() % 3];
  return body + "CCA" + std::string(kArm) + tail;  // 120 bases, junction at 63
}

// One record block with its 4-byte size prefix, dorado-like tags.
void append_record(std::vector<uint8_t>& stream, std::mt19937& rng, int i) {
  // The record is built in its own buffer because the size prefix comes first in the stream and is
  // known only once the last tag is written.
  std::vector<uint8_t> b;
  put(b, int32_t{0});
  put(b, int32_t{0});
  // The formatted name has 36 characters (8-4-4-4-12 with dashes). With the terminating NUL that
  // makes 37, the length stored below, since BAM counts the NUL in the name length.
  char name[37];
  std::snprintf(name, sizeof name, "%08x-%04x-4%03x-8%03x-%012x", i, static_cast<unsigned>(rng() & 0xFFFF),
                static_cast<unsigned>(rng() & 0xFFF), static_cast<unsigned>(rng() & 0xFFF), static_cast<unsigned>(rng()));
  put(b, uint8_t{37});
  put(b, static_cast<uint8_t>(rng() % 60));
  put(b, uint16_t{4680});
  // Pairs of length and BAM operation code. The query side adds up to 10+40+1+30+49+20 = 150, the
  // sequence length written below, and the reference side to 40+30+1+49 = 120, the whole reference
  // from position 0. A change to one entry must keep both sums.
  const std::pair<uint32_t, uint32_t> cigar[] = {{10, 4}, {40, 0}, {1, 1}, {30, 0}, {1, 2}, {49, 0}, {20, 4}};
  // Must equal the number of CIGAR pairs above, as a reader uses it to find where the sequence
  // starts.
  put(b, uint16_t{7});
  put(b, uint16_t{0});
  put(b, uint32_t{150});
  put(b, int32_t{-1});
  put(b, int32_t{-1});
  put(b, int32_t{0});
  b.insert(b.end(), name, name + 37);
  // BAM packs an operation as length in the high 28 bits and code in the low 4, so {40, 0} becomes
  // 640 and {10, 4} becomes 164.
  for (auto [len, op] : cigar) put(b, (len << 4) | op);
  // Two bases share a byte, so 75 bytes hold 150 bases. Each half has one bit set (1, 2, 4 or 8),
  // which are BAM's codes for A, C, G and T.
  for (int k = 0; k < 75; ++k) b.push_back(static_cast<uint8_t>((1 << (rng() % 4)) << 4 | (1 << (rng() % 4))));
  for (int k = 0; k < 150; ++k) b.push_back(static_cast<uint8_t>(10 + rng() % 30));
  put_tag(b, "qs", 'C');
  b.push_back(14);
  put_tag(b, "du", 'f');
  put(b, 1.5f);
  put_tag(b, "ns", 'I');
  put(b, uint32_t{4600});
  put_tag(b, "ts", 'S');
  put(b, uint16_t{120});
  put_tag(b, "RG", 'Z');
  const char rg[] = "0123456789abcdef_dna_r10.4.1_e8.2_400bps_sup@v4.3.0";
  // sizeof counts the terminating NUL, which a Z tag needs as its end mark.
  b.insert(b.end(), rg, rg + sizeof rg);
  put_tag(b, "mv", 'B');
  b.push_back('c');
  // The count covers the leading element 5 and the 900 moves after it. It must change with the
  // size of moves.
  put(b, uint32_t{901});
  b.push_back(5);
  std::vector<uint8_t> moves(900, 0);
  for (int k = 0; k < 150; ++k) moves[k * 6] = 1;
  // Each swap stays inside its own group of six, so no set move crosses into a neighbouring group:
  // for k = 2, index 12 trades places with one of 12 to 17.
  for (int k = 0; k < 150; ++k) std::swap(moves[k * 6], moves[k * 6 + rng() % 6]);
  moves[0] = 1;
  b.insert(b.end(), moves.begin(), moves.end());
  // The size leaves out its own four bytes, which is why the scan loop in main steps by 4 + size.
  put(stream, static_cast<uint32_t>(b.size()));
  stream.insert(stream.end(), b.begin(), b.end());
}

// The stream cut into BGZF-sized pieces, each a raw deflate block at level 6.
std::vector<std::vector<uint8_t>> compress_blocks(const std::vector<uint8_t>& stream) {
  constexpr size_t kBlock = 65280;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < stream.size(); at += kBlock) {
    size_t n = std::min(kBlock, stream.size() - at);
    z_stream zs{};
    // Negative window bits select raw deflate without zlib header or trailer. The inflate side
    // must be set up with the same -15.
    deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size for these settings, so a single Z_FINISH call has
    // room to complete the block.
    std::vector<uint8_t> c(deflateBound(&zs, n));
    zs.next_in = const_cast<uint8_t*>(stream.data() + at);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = c.data();
    zs.avail_out = static_cast<uInt>(c.size());
    deflate(&zs, Z_FINISH);
    c.resize(zs.total_out);
    deflateEnd(&zs);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

int main() {
  constexpr int kRecords = 100000;
  std::mt19937 rng(42);
  std::string reference = make_reference(rng);
  std::vector<uint8_t> stream;
  for (int i = 0; i < kRecords; ++i) append_record(stream, rng, i);
  std::vector<std::vector<uint8_t>> blocks = compress_blocks(stream);

  // zlib inflate of the same bytes.
  std::vector<uint8_t> out(65536);
  z_stream zs{};
  inflateInit2(&zs, -15);
  size_t inflated = 0;
  double t_inflate = best_time([&] {
    inflated = 0;
    for (const auto& c : blocks) {
      // Resetting keeps the allocated state, so setup is not timed per block, and it puts
      // total_out back to zero for the sum below.
      inflateReset(&zs);
      zs.next_in = const_cast<uint8_t*>(c.data());
      zs.avail_in = static_cast<uInt>(c.size());
      zs.next_out = out.data();
      // The same 65,536-byte buffer serves each block, as no piece inflates to more than 65,280
      // bytes.
      zs.avail_out = static_cast<uInt>(out.size());
      inflate(&zs, Z_FINISH);
      inflated += zs.total_out;
    }
  });
  inflateEnd(&zs);

  GeometryMap geometry;
  uint64_t k = motif_arm_overlap("CCAGGC", kArm);
  auto g = build_geometry_map({{"ref", reference}}, "CCAGGC", kArm, k, 3);
  if (!g) return std::printf("%s\n", g.error().message().c_str()), 1;
  std::vector<std::string> names{"ref"};
  ScanContext ctx(names, *g, {-3, -1, 0, 1, 2, 4, 8, 12}, 1);

  std::vector<std::unique_ptr<AnchoredRead>> anchored;
  size_t skipped = 0;
  double t_scan = best_time([&] {
    // Freeing the reads of the previous run happens inside the timed part, from the second run on.
    anchored.clear();
    anchored.reserve(kRecords);
    skipped = 0;
    for (size_t at = 0; at + 4 <= stream.size();) {
      uint32_t size;
      std::memcpy(&size, stream.data() + at, 4);
      auto rec = decode_bam_record(std::span<const uint8_t>(stream.data() + at + 4, size));
      // Stepping is by the stored size alone, so a wrong prefix would put each later record out of
      // place.
      at += 4 + size;
      ScanItem item = scan_record(*rec, ctx);
      if (item.anchored())
        anchored.push_back(std::move(item.read));
      else
        ++skipped;
    }
  });
  std::printf("records: %d (%zu anchored, %zu skipped), %.1f bytes each, %zu blocks\n", kRecords, anchored.size(),
              skipped, double(stream.size()) / kRecords, blocks.size());
  std::printf("zlib inflate (level 6):      %.3f us/record  %.0f MB/s\n", 1e6 * t_inflate / kRecords,
              inflated / t_inflate / 1e6);
  std::printf("decode + scan_record:        %.3f us/record  %.0f MB/s\n", 1e6 * t_scan / kRecords,
              stream.size() / t_scan / 1e6);
  std::printf("scan rate / inflate rate:    %.2f  (held to >= 1)\n", t_inflate / t_scan);

  // Orientation votes over 1M reads (the anchored reads, repeated).
  std::vector<const AnchoredRead*> reads;
  constexpr size_t kVoters = 1000000;
  reads.reserve(kVoters);
  // These pointers borrow from anchored, which must not be cleared or refilled while the votes are
  // counted.
  for (size_t i = 0; i < kVoters; ++i) reads.push_back(anchored[i % anchored.size()].get());
  OrientationVotes serial, pooled;
  double t_one = best_time([&] {
    serial = {};
    for (const AnchoredRead* r : reads)
      if (auto v = orientation_vote_is_reversed(*r)) ++(*v ? serial.reversed : serial.time);
  });
  double t_pool = best_time([&] { pooled = count_orientation_votes(reads); });
  size_t n = worker_pool_size();
  std::printf("votes (time %llu, reversed %llu), same on the pool: %s\n", (unsigned long long)serial.time,
              (unsigned long long)serial.reversed, serial == pooled ? "yes" : "NO");
  std::printf("count_orientation_votes 1M reads: one thread %.1f ms, pool of %zu %.1f ms\n", 1e3 * t_one, n,
              1e3 * t_pool);
  // Dividing by the pool size gives the efficiency: a speedup of 6 on 8 threads prints as 0.75.
  std::printf("speedup %.2f x = %.2f x pool size  (held to >= 0.5)\n", t_one / t_pool, t_one / t_pool / n);

  // Control: what the pool gives pure arithmetic right now (a loaded machine
  // gives everything less).
  std::vector<double> sink(4 * n);
  // Each index writes only its own slot of sink, so the pool needs no lock here.
  auto spin = [&](size_t i) {
    double acc = 0;
    for (int k = 0; k < 2000000; ++k) acc += k * 1e-9 * double(i + 1);
    sink[i] = acc;
  };
  double c_one = best_time([&] { for (size_t i = 0; i < sink.size(); ++i) spin(i); }, 3);
  double c_pool = best_time([&] { parallel_for_index(sink.size(), spin); }, 3);
  std::printf("control, pure arithmetic on the same pool: speedup %.2f x = %.2f x pool size\n", c_one / c_pool,
              c_one / c_pool / n);
  return 0;
}
