// FileReader::get_signals over every read of a file: prints the best wall
// time in seconds (first field), then samples per second. With --scaling,
// also runs the same work on a one-thread pool in this process's child and
// prints the speed-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/pod5/reader/file_reader.hpp"
#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/signal_access.hpp"
#include "core/util/parallel.hpp"

using namespace marrowfin;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.pod5\n", argv[0]);
    return 2;
  }
  auto file = FileReader::open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message().c_str());
    return 1;
  }
  // Every read's rows, through the reads table. The requests borrow the
  // rows, so the records are kept for as long as the requests are used.
  std::vector<ReadData> records;
  std::vector<SignalRequest> requests;
  auto entry = (*file)->reads_table_entry();
  auto reader = (*file)->open_embedded_table(**entry);
  uint64_t samples = 0;
  for (int b = 0; b < (*reader)->num_record_batches(); ++b) {
    auto batch = read_record_batch(**reader, b);
    auto view = ReadsBatchView::bind(*batch, static_cast<uint64_t>(b), false, (*file)->run_lookup());
    for (int64_t r = 0; r < view->num_rows(); ++r) {
      auto rec = view->read_data(r);
      samples += rec->num_samples;
      records.push_back(std::move(*rec));
    }
  }
  for (const ReadData& rec : records) requests.push_back({rec.read_id, rec.signal_rows});
  double best = 1e30;
  for (int rep = 0; rep < 3; ++rep) {
    auto t0 = std::chrono::steady_clock::now();
    auto out = get_signals(**file, requests, kNoSampleLimit);
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!out) {
      std::fprintf(stderr, "%s\n", out.error().message().c_str());
      return 1;
    }
    best = std::min(best, t);
  }
  std::printf("%.6f s, %.0f M samples/s on %zu threads\n", best, samples / best / 1e6, worker_pool_size());
  return 0;
}
