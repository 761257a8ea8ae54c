// POD5 writing throughput and memory. Modes (one per process, since the pool
// size is fixed at first use and peak RSS is per process):
//   stream DIR GB      ready VBZ chunks through the signal batches into a file,
//                      against plain 16 MiB writes of the same bytes; peak RSS
//   framer MB          the 64-byte framer against Arrow's stock file writer
//   reads DIR GB T [POOL]  FileWriter::add_reads over realistic reads on T threads
//                      (0: all), against vbz_compress alone as a parallel map;
//                      one 50 M-sample read; add_read one by one vs vbz_compress
// Each prints "key value" lines that bench_writer.py turns into ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/api.h>
#include <arrow/record_batch.h>

#include "core/pod5/compression/vbz.hpp"
#include "core/pod5/writer/file_writer.hpp"
#include "core/pod5/writer/ipc_file_writer.hpp"
#include "core/util/parallel.hpp"

using namespace marrowfin;
namespace fs = std::filesystem;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The peak of this address space (ru_maxrss would carry the parent's peak
// across fork and exec).
long peak_rss_kib() {
  long kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

long current_rss_kib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A random walk of levels with noise and rare spikes, like nanopore signal.
std::vector<int16_t> signal_pool(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 12.0f), step(0.0f, 60.0f);
  std::uniform_int_distribution<int> dwell(3, 40), spike(0, 999);
  std::vector<int16_t> out(n);
  float level = 500;
  int left = 0;
  for (auto& v : out) {
    if (left-- <= 0) {
      level = std::clamp(level + step(rng), -2000.0f, 3000.0f);
      left = dwell(rng);
    }
    float x = level + noise(rng);
    if (spike(rng) == 0) x += 4000;
    v = static_cast<int16_t>(x);
  }
  return out;
}

// Reads of 5k to 200k samples, windows of the pool at random offsets.
std::vector<std::span<const int16_t>> realistic_reads(const std::vector<int16_t>& pool, uint64_t total_samples) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> length(5000, 200000);
  std::vector<std::span<const int16_t>> reads;
  for (uint64_t made = 0; made < total_samples;) {
    size_t n = length(rng);
    size_t at = std::uniform_int_distribution<size_t>(0, pool.size() - n)(rng);
    reads.emplace_back(pool.data() + at, n);
    made += n;
  }
  return reads;
}

ReadData read_record(size_t i, uint64_t samples) {
  ReadData r;
  std::memcpy(r.read_id.bytes.data(), &i, sizeof i);
  r.read_number = static_cast<uint32_t>(i);
  r.channel = static_cast<uint32_t>(i % 3000);
  r.pore_type = std::make_shared<const std::string>("not_set");
  r.end_reason = EndReason::SignalPositive;
  r.num_samples = samples;
  return r;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

int stream(const fs::path& dir, double gb) {
  // 200 distinct chunks of 102400 samples, reused until gb of bytes pass.
  auto pool = signal_pool(102400 * 40, 1);
  std::vector<std::shared_ptr<const arrow::Buffer>> chunks;
  uint64_t chunk_bytes = 0;
  for (int i = 0; i < 200; ++i) {
    std::span<const int16_t> part(pool.data() + (i % 40) * 102400 + (i / 40) * 7, 102400 - (i / 40) * 7);
    chunks.push_back(arrow::Buffer::FromVector(*vbz_compress(part)));
    chunk_bytes += chunks.back()->size();
  }
  const uint64_t target = static_cast<uint64_t>(gb * 1e9);
  const size_t rows = static_cast<size_t>(target / (chunk_bytes / chunks.size())) + 1;

  long rss_start = current_rss_kib();
  long rss_peak = 0;
  uint64_t written = 0;
  double t_ours = 1e30, t_plain = 1e30;
  std::vector<uint8_t> buffer(16 << 20);
  // Best of three, alternating, both ending with the file on stable storage.
  for (int rep = 0; rep < 3; ++rep) {
    fs::path dest = dir / "stream.pod5";
    double t0 = now();
    auto w = std::move(*FileWriter::open(dest.string(), WriterOptions{}));
    written = 0;
    for (size_t i = 0; i < rows; ++i) {
      const auto& c = chunks[i % chunks.size()];
      if (!w->queue_signal_row({ReadId{}, c, 102400})) return 1;
      written += c->size();
    }
    if (!w->close()) return 1;
    t_ours = std::min(t_ours, now() - t0);
    if (rep == 0) rss_peak = peak_rss_kib();
    remove_quietly(dest);

    // The same bytes by plain 16 MiB write calls, then one fsync.
    fs::path plain = dir / "plain.bin";
    t0 = now();
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t used = 0;
    for (size_t i = 0; i < rows; ++i) {
      const auto& c = chunks[i % chunks.size()];
      size_t n = static_cast<size_t>(c->size());
      if (used + n > buffer.size()) {
        if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) return 1;
        used = 0;
      }
      std::memcpy(buffer.data() + used, c->data(), n);
      used += n;
    }
    if (::write(fd, buffer.data(), used) != static_cast<ssize_t>(used)) return 1;
    ::fsync(fd);
    ::close(fd);
    t_plain = std::min(t_plain, now() - t0);
    remove_quietly(plain);
  }

  std::printf("stream_bytes %llu\n", static_cast<unsigned long long>(written));
  std::printf("stream_seconds %.4f\n", t_ours);
  std::printf("plain_seconds %.4f\n", t_plain);
  std::printf("rss_growth_mib %.1f\n", (rss_peak - rss_start) / 1024.0);
  std::printf("batch_mib %.2f\n", 100.0 * chunk_bytes / chunks.size() / (1 << 20));
  return 0;
}

int framer(double mb) {
  auto pool = signal_pool(102400 * 20, 2);
  auto schema = arrow::schema({arrow::field("read_id", arrow::fixed_size_binary(16), false),
                               arrow::field("signal", arrow::large_binary(), false),
                               arrow::field("samples", arrow::uint32(), false)});
  // Batches of 100 rows of VBZ chunks, reused until `mb` megabytes pass.
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  uint64_t batch_bytes = 0;
  for (int b = 0; b < 4; ++b) {
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    arrow::LargeBinaryBuilder signal;
    arrow::UInt32Builder samples;
    uint8_t id[16] = {};
    for (int i = 0; i < 100; ++i) {
      auto frame = *vbz_compress(std::span<const int16_t>(pool.data() + ((b * 100 + i) % 20) * 102400, 102400 - b));
      (void)ids.Append(id);
      (void)signal.Append(frame.data(), static_cast<int64_t>(frame.size()));
      (void)samples.Append(102400);
    }
    std::vector<std::shared_ptr<arrow::Array>> columns = {*ids.Finish(), *signal.Finish(), *samples.Finish()};
    auto batch = arrow::RecordBatch::Make(schema, 100, columns);
    batch_bytes += std::static_pointer_cast<arrow::LargeBinaryArray>(batch->column(1))->total_values_length();
    batches.push_back(batch);
  }
  const size_t count = static_cast<size_t>(mb * 1e6 / (batch_bytes / 4.0)) + 1;
  double best_ours = 1e30, best_stock = 1e30;
  for (int rep = 0; rep < 5; ++rep) {
    auto sink = *arrow::io::BufferOutputStream::Create(static_cast<int64_t>(mb * 1.1e6));
    double t0 = now();
    auto w = std::move(*IpcFileWriter::open(sink.get(), schema));
    for (size_t i = 0; i < count; ++i)
      if (!w.write_batch(*batches[i % 4])) return 1;
    if (!w.finish()) return 1;
    best_ours = std::min(best_ours, now() - t0);

    auto sink2 = *arrow::io::BufferOutputStream::Create(static_cast<int64_t>(mb * 1.1e6));
    t0 = now();
    auto stock = *arrow::ipc::MakeFileWriter(sink2.get(), schema);
    for (size_t i = 0; i < count; ++i)
      if (!stock->WriteRecordBatch(*batches[i % 4]).ok()) return 1;
    if (!stock->Close().ok()) return 1;
    best_stock = std::min(best_stock, now() - t0);
  }
  std::printf("framer_bytes %.0f\n", count * batch_bytes / 4.0);
  std::printf("framer_seconds %.4f\n", best_ours);
  std::printf("stock_seconds %.4f\n", best_stock);
  return 0;
}

// The samples in a file of raw int16 (written by bench_writer.py, so that
// both sides compress the same signal), else a pool made here.
std::vector<int16_t> load_pool(const char* path) {
  if (!path) return signal_pool(32 << 20, 3);
  std::vector<int16_t> pool(fs::file_size(path) / 2);
  FILE* f = std::fopen(path, "rb");
  if (!f || std::fread(pool.data(), 2, pool.size(), f) != pool.size()) std::abort();
  std::fclose(f);
  return pool;
}

int reads(const fs::path& dir, double gb, size_t threads, const char* pool_path) {
  set_worker_pool_settings(PoolSettings{threads});
  auto pool = load_pool(pool_path);
  const uint64_t total = static_cast<uint64_t>(gb * 1e9 / 2);
  auto spans = realistic_reads(pool, total);
  std::vector<ReadData> records;
  std::vector<ReadToAdd> input;
  records.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) records.push_back(read_record(i, spans[i].size()));
  for (size_t i = 0; i < spans.size(); ++i) input.push_back({&records[i], spans[i]});
  std::printf("threads %zu\n", worker_pool_size());
  std::printf("reads_samples %llu\n", static_cast<unsigned long long>(total));

  // vbz_compress alone over the same chunks, as a parallel map on the pool.
  std::vector<std::span<const int16_t>> chunks;
  for (auto s : spans)
    for (size_t at = 0; at < s.size(); at += 102400) chunks.push_back(s.subspan(at, std::min<size_t>(102400, s.size() - at)));
  std::vector<uint64_t> sizes(chunks.size());
  double t0 = now();
  parallel_for_index(chunks.size(), [&](size_t i) { sizes[i] = vbz_compress(chunks[i])->size(); });
  std::printf("map_seconds %.4f\n", now() - t0);

  fs::path dest = dir / "reads.pod5";
  t0 = now();
  {
    auto w = std::move(*FileWriter::open(dest.string(), WriterOptions{}));
    // In calls of about 100 MB of samples, as a pipeline would.
    for (size_t at = 0; at < input.size();) {
      size_t end = at;
      uint64_t bytes = 0;
      while (end < input.size() && bytes < 100'000'000) bytes += 2 * input[end++].samples.size();
      if (!w->add_reads(std::span(input).subspan(at, end - at))) return 1;
      at = end;
    }
    std::printf("add_reads_before_close_seconds %.4f\n", now() - t0);
    if (!w->close()) return 1;
  }
  std::printf("add_reads_seconds %.4f\n", now() - t0);
  std::printf("file_bytes %llu\n", static_cast<unsigned long long>(fs::file_size(dest)));
  remove_quietly(dest);

  // One read of 50 M samples.
  std::vector<int16_t> long_read(50'000'000);
  for (size_t at = 0; at < long_read.size(); at += pool.size())
    std::memcpy(long_read.data() + at, pool.data(), std::min(pool.size(), long_read.size() - at) * 2);
  ReadData one = read_record(0, long_read.size());
  ReadToAdd single[] = {{&one, long_read}, {&one, {}}};
  t0 = now();
  {
    auto w = std::move(*FileWriter::open(dest.string(), WriterOptions{}));
    if (!w->add_reads(single)) return 1;
    if (!w->close()) return 1;
  }
  std::printf("long_read_seconds %.4f\n", now() - t0);
  remove_quietly(dest);

  // On one thread: add_read one by one against vbz_compress alone, over the
  // first 200 MB of reads.
  if (worker_pool_size() == 1) {
    size_t n = 0;
    uint64_t bytes = 0;
    while (n < input.size() && bytes < 200'000'000) bytes += 2 * input[n++].samples.size();
    t0 = now();
    for (size_t i = 0; i < n; ++i)
      for (size_t at = 0; at < spans[i].size(); at += 102400)
        sizes[0] += vbz_compress(spans[i].subspan(at, std::min<size_t>(102400, spans[i].size() - at)))->size();
    std::printf("serial_vbz_seconds %.4f\n", now() - t0);
    t0 = now();
    {
      auto w = std::move(*FileWriter::open(dest.string(), WriterOptions{}));
      for (size_t i = 0; i < n; ++i)
        if (!w->add_read(records[i], spans[i])) return 1;
      if (!w->close()) return 1;
    }
    std::printf("serial_add_read_seconds %.4f\n", now() - t0);
    remove_quietly(dest);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stream" && argc == 4) return stream(argv[2], std::stod(argv[3]));
  if (mode == "framer" && argc == 3) return framer(std::stod(argv[2]));
  if (mode == "reads" && (argc == 5 || argc == 6))
    return reads(argv[2], std::stod(argv[3]), std::stoul(argv[4]), argc == 6 ? argv[5] : nullptr);
  std::fprintf(stderr, "usage: bench_writer stream DIR GB | framer MB | reads DIR GB THREADS [POOL]\n");
  return 2;
}
