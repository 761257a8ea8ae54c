// VBZ codec throughput on one thread, against zstd alone on the same data.
// Prints the ratios the codec is held to: VBZ decode / zstd decompress
// (<= 1.3), AVX2 SVB16 decode speed / portable (>= 3), VBZ encode / zstd
// level-1 compress (<= 1.5).
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "core/pod5/compression/svb16/svb16.hpp"
#include "core/pod5/compression/vbz.hpp"
#include "core/pod5/reader/signal_extractor.hpp"

using namespace marrowfin;

namespace {

// Nanopore-like reads: a random walk of levels with noise and rare spikes.
std::vector<std::vector<int16_t>> make_reads(uint64_t total_samples, uint32_t seed, size_t shortest = 5000,
                                             size_t longest = 200000) {
  // A fixed seed gives the same reads on each run of one build, so timings can be compared.
  std::mt19937 rng(seed);
  // Both bounds are inclusive. Equal bounds give reads of one fixed length, as the million-sample
  // set in main uses.
  std::uniform_int_distribution<size_t> length(shortest, longest);
  std::normal_distribution<float> noise(0.0f, 12.0f);
  std::normal_distribution<float> step(0.0f, 60.0f);
  std::uniform_int_distribution<int> dwell(3, 40);
  std::uniform_int_distribution<int> spike(0, 999);
  std::vector<std::vector<int16_t>> reads;
  uint64_t made = 0;
  // The total is checked only between reads, so the result may pass total_samples by less than one
  // read. A request for 20 million in reads of a million gives exactly 20 reads.
  while (made < total_samples) {
    std::vector<int16_t> r(length(rng));
    float level = 500;
    // Starting at zero makes the first sample of each read draw a new level.
    int left = 0;
    for (auto& v : r) {
      // The test comes before the decrement, so a drawn dwell of 3 holds the level for 4 samples:
      // the one that draws it and three more.
      if (left-- <= 0) {
        // The clamp keeps the walk bounded. At most 3000 plus a spike of 4000 gives about 7000,
        // well inside int16 even with the noise added.
        level = std::clamp(level + step(rng), -2000.0f, 3000.0f);
        left = dwell(rng);
      }
      float x = level + noise(rng);
      // One sample in a thousand on average gets the jump.
      if (spike(rng) == 0) x += 4000;
      v = static_cast<int16_t>(x);
    }
    made += r.size();
    reads.push_back(std::move(r));
  }
  return reads;
}

// Best of a few runs, in seconds.
double best_time(const std::function<void()>& run, int reps = 5) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

uint64_t g_sink = 0;  // printed at the end so no work is optimised away

}  // namespace

int main() {
  const auto reads = make_reads(75'000'000, 42);
  uint64_t samples = 0;
  for (const auto& r : reads) samples += r.size();

  // Index i means the same read in reads, streams and frames, and the decode loops take the sample
  // count from reads[i], since they pass it to the decoders alongside the bytes.
  std::vector<std::vector<uint8_t>> streams(reads.size()), frames(reads.size());
  uint64_t stream_bytes = 0, frame_bytes = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    streams[i].resize(svb16_encode_capacity(reads[i].size()));
    // The buffer is first sized to the encoder's capacity, then cut to the length it returns, so
    // that zstd is later timed on the real bytes only.
    streams[i].resize(svb16_encode(Svb16Kernel::Portable, reads[i], streams[i].data()));
    frames[i] = *vbz_compress(reads[i]);
    stream_bytes += streams[i].size();
    frame_bytes += frames[i].size();
  }
  std::printf("reads: %zu, samples: %llu (%.1f MB int16), SVB16 %.1f MB, VBZ %.1f MB\n", reads.size(),
              static_cast<unsigned long long>(samples), samples * 2 / 1e6, stream_bytes / 1e6,
              frame_bytes / 1e6);
  std::printf("SVB16 kernel chosen: %s\n", svb16_best_kernel() == Svb16Kernel::Avx2    ? "avx2"
                                           : svb16_best_kernel() == Svb16Kernel::Ssse3 ? "ssse3"
                                                                                       : "portable");

  // --- encode ---------------------------------------------------------------
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The level stays set on the context, and ZSTD_compress2 uses it for each stream without it
  // being passed again.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  std::vector<uint8_t> zout(ZSTD_compressBound(400000 + 64));
  const double t_zstd_enc = best_time([&] {
    // zstd starts here from ready SVB16 bytes while vbz_compress below starts from samples, so the
    // ratio of the two times shows what the codec costs on top of zstd.
    for (const auto& s : streams) {
      g_sink += ZSTD_compress2(cctx, zout.data(), zout.size(), s.data(), s.size());
    }
  });
  const double t_vbz_enc = best_time([&] {
    for (const auto& r : reads) g_sink += vbz_compress(r)->size();
  });
  ZSTD_freeCCtx(cctx);

  // --- decode ---------------------------------------------------------------
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  // The longest read has 200,000 samples of two bytes. The buffer is made once, outside the timed
  // runs.
  std::vector<uint8_t> dout(400000 + 64);
  const double t_zstd_dec = best_time([&] {
    for (const auto& f : frames) {
      g_sink += ZSTD_decompressDCtx(dctx, dout.data(), dout.size(), f.data(), f.size());
    }
  });
  ZSTD_freeDCtx(dctx);
  const double t_vbz_dec = best_time([&] {
    // Reading element 0 uses the decoded output, and relies on no read being empty; the shortest
    // here has 5,000 samples.
    for (size_t i = 0; i < frames.size(); ++i) g_sink += (*vbz_decompress(frames[i], reads[i].size()))[0];
  });
  // Every read whole, then only its first samples: a prefix decodes the
  // whole frame when the read is short, and streams it, decoding only the
  // samples asked for, when the read is at least 128 KiB of stream longer
  // than the prefix needs.
  auto extract_time = [&](uint64_t limit, uint64_t per_mille) {
    return best_time([&] {
      for (size_t i = 0; i < frames.size(); ++i) {
        const auto n = static_cast<uint32_t>(reads[i].size());
        const SignalRow row{frames[i].data(), frames[i].size(), ReadId{}, n, false};
        // The smaller of the two limits counts. With 1000 and 1000 per mille, a read of 5,001
        // samples gives min(1000, 5001) = 1000; with no absolute limit and 500 per mille it gives
        // 2500, rounded down. per_mille is 64-bit, so the product cannot overflow for these
        // lengths.
        g_sink += (*extract_signal({&row, 1}, std::min<uint64_t>(limit, n * per_mille / 1000)))[0];
      }
    });
  };
  const double t_extract = extract_time(UINT64_MAX, 1000);
  const double t_first_1000 = extract_time(1000, 1000);
  const double t_first_half = extract_time(UINT64_MAX, 500);

  // Chunks of a million samples, of which a prefix decodes only the start
  // (the rest of the frame is still decompressed, to be checked).
  const auto long_reads = make_reads(20'000'000, 43, 1'000'000, 1'000'000);
  // These frames are built before the timer starts, so only extraction is measured.
  std::vector<std::vector<uint8_t>> long_frames;
  for (const auto& r : long_reads) long_frames.push_back(*vbz_compress(r));
  auto long_time = [&](uint64_t limit) {
    // Runs nine times instead of the default five.
    return best_time([&] {
      for (size_t i = 0; i < long_frames.size(); ++i) {
        const SignalRow row{long_frames[i].data(), long_frames[i].size(), ReadId{},
                            static_cast<uint32_t>(long_reads[i].size()), false};
        g_sink += (*extract_signal({&row, 1}, limit))[0];
      }
    }, 9);
  };
  const double t_long_whole = long_time(UINT64_MAX);
  const double t_long_first_1000 = long_time(1000);

  // --- SVB16 kernels alone ----------------------------------------------------
  std::vector<int16_t> out(200000 + 16);
  auto svb16_time = [&](Svb16Kernel kernel) {
    return best_time([&] {
      for (size_t i = 0; i < streams.size(); ++i) {
        // An SVB16 stream is its key bytes followed by its data bytes. Since k depends only on the
        // sample count, the stream can be split without a stored offset.
        const uint64_t n = reads[i].size(), k = svb16_key_bytes(n);
        const std::span<const uint8_t> s(streams[i]);
        // Adds 1 for a successful decode and 0 for a failed one, so failures show only as a lower
        // checksum.
        g_sink += svb16_decode_into(kernel, s.first(k), s.subspan(k), n, out.data()) ? 1 : 0;
      }
    });
  };
  const double t_portable = svb16_time(Svb16Kernel::Portable);
  // Zero marks a kernel this processor lacks. The printing below tests for a time above zero,
  // which also avoids dividing by it.
  const double t_ssse3 = svb16_kernel_supported(Svb16Kernel::Ssse3) ? svb16_time(Svb16Kernel::Ssse3) : 0;
  const double t_avx2 = svb16_kernel_supported(Svb16Kernel::Avx2) ? svb16_time(Svb16Kernel::Avx2) : 0;

  // Divides by the samples of all whole reads in the main set: 75 million samples in 0.05 s give
  // 1500.
  auto msps = [&](double t) { return samples / t / 1e6; };
  std::printf("\n%-34s %10s %14s\n", "one thread", "seconds", "Msamples/s");
  std::printf("%-34s %10.4f %14.0f\n", "zstd level-1 compress (SVB16)", t_zstd_enc, msps(t_zstd_enc));
  std::printf("%-34s %10.4f %14.0f\n", "vbz_compress", t_vbz_enc, msps(t_vbz_enc));
  std::printf("%-34s %10.4f %14.0f\n", "zstd decompress (same frames)", t_zstd_dec, msps(t_zstd_dec));
  std::printf("%-34s %10.4f %14.0f\n", "vbz_decompress", t_vbz_dec, msps(t_vbz_dec));
  std::printf("%-34s %10.4f %14.0f\n", "extract_signal (whole reads)", t_extract, msps(t_extract));
  // The prefix and million-sample rows show no rate, because msps would count samples those runs
  // do not decode, or a different set of reads.
  std::printf("%-34s %10.4f\n", "extract_signal (first 1,000)", t_first_1000);
  std::printf("%-34s %10.4f\n", "extract_signal (first half)", t_first_half);
  std::printf("%-34s %10.4f\n", "extract_signal (1M chunks, whole)", t_long_whole);
  std::printf("%-34s %10.4f\n", "extract_signal (1M chunks, 1,000)", t_long_first_1000);
  std::printf("%-34s %10.4f %14.0f\n", "svb16 decode portable", t_portable, msps(t_portable));
  if (t_ssse3 > 0) std::printf("%-34s %10.4f %14.0f\n", "svb16 decode ssse3", t_ssse3, msps(t_ssse3));
  if (t_avx2 > 0) std::printf("%-34s %10.4f %14.0f\n", "svb16 decode avx2", t_avx2, msps(t_avx2));

  std::printf("\nratios (target)\n");
  // Codec ratios divide time by time, so lower is better. The kernel lines further down put the
  // portable time on top, so there a higher number means a faster kernel.
  std::printf("  VBZ decode / zstd decompress      %.3f  (<= 1.3)\n", t_vbz_dec / t_zstd_dec);
  std::printf("  extract_signal / zstd decompress  %.3f\n", t_extract / t_zstd_dec);
  std::printf("  first 1,000 / whole extract       %.3f\n", t_first_1000 / t_extract);
  std::printf("  first half / whole extract        %.3f\n", t_first_half / t_extract);
  std::printf("  1M chunks: first 1,000 / whole     %.4f\n", t_long_first_1000 / t_long_whole);
  if (t_avx2 > 0) std::printf("  AVX2 / portable SVB16 speed       %.2fx (>= 3)\n", t_portable / t_avx2);
  if (t_ssse3 > 0) std::printf("  SSSE3 / portable SVB16 speed      %.2fx\n", t_portable / t_ssse3);
  std::printf("  VBZ encode / zstd level-1         %.3f  (<= 1.5)\n", t_vbz_enc / t_zstd_enc);
  // Goes to stderr to keep the table on stdout free of it.
  std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(g_sink));
  // The targets are only printed: a missed ratio does not change the exit code.
  return 0;
}
