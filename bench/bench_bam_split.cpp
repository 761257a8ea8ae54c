// The floor of the BAM scan: read a BAM file's header and split its record
// blocks in batches, with `threads` BGZF decompression threads (0: inflate
// on the reading thread), and nothing else.
// Usage: bench_bam_split <bam> <threads>; prints "records seconds".
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/classify/bam_blocks.hpp"
#include "core/classify/bam_header.hpp"
#include "core/classify/bam_scan.hpp"
#include "core/classify/bgzf_reader.hpp"

using namespace marrowfin;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <bam> <threads>\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto in = BgzfReader::open(argv[1], std::atoi(argv[2]));
  if (!in) return std::fprintf(stderr, "%s\n", in.error().message().c_str()), 1;
  auto names = read_bam_header(*in);
  if (!names) return std::fprintf(stderr, "%s\n", names.error().message().c_str()), 1;
  BamBlockReader reader(*in);
  BlockBatch blocks;
  uint64_t records = 0, bytes = 0;
  for (;;) {
    auto r = reader.next_batch(kScanBatchRecords, blocks);
    if (!r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
    if (blocks.count() == 0) break;
    records += blocks.count();
    bytes += blocks.block(blocks.count() - 1).size();  // touch the batch
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(records), seconds);
  return bytes == 0 && records > 0 ? 1 : 0;
}
