// Map refinement: the penalised DP candidate loop with AVX-512 against the
// portable loop (D = 10, columns of about 120 rows; >= 2.5x, identical
// outputs), the time per band cell of a whole refinement pass on a
// 2,000-base and a 20,000-base read (within 1.25x: work linear in band area),
// and the input checks with the per-pass error-range check against a whole
// refinement (<= 1%).
#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "../tests/cpp/refine_synthetic.hpp"
#include "core/signal/refine/bands.hpp"
#include "core/signal/refine/cost_range.hpp"
#include "core/signal/refine/dp_fill.hpp"
#include "core/signal/refine/dp_kernels.hpp"
#include "core/signal/refine/refine.hpp"
#include "core/signal/refine/refine_input.hpp"
#include "core/util/cpu_features.hpp"

using namespace marrowfin;

namespace {

double best_time(const std::function<void()>& run, int reps = 7) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Many independent columns of 112-128 rows with their inputs.
struct Columns {
  std::vector<std::vector<double>> prefix;
  std::vector<std::vector<float>> prev;
  std::vector<size_t> shift;
  std::vector<float> pen;
};

Columns make_columns(size_t count, size_t dwells) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> cost(0.0f, 50.0f);
  Columns c;
  c.pen.resize(dwells);
  for (auto& v : c.pen) v = cost(rng) * 0.05f;
  for (size_t k = 0; k < count; ++k) {
    const size_t rows = 112 + rng() % 17;
    std::vector<double> prefix(rows + 1, 0.0);
    for (size_t r = 0; r < rows; ++r) prefix[r + 1] = prefix[r] + static_cast<float>(cost(rng) * 0.02f);
    std::vector<float> prev(rows);
    for (auto& v : prev) v = cost(rng);
    c.prefix.push_back(std::move(prefix));
    c.prev.push_back(std::move(prev));
    c.shift.push_back(5 + rng() % 10);
  }
  return c;
}

// Scores every column `rounds` times; the inputs stay in cache, as the DP's
// reused scratch columns do.
void score_all(const Columns& c, std::vector<float>& best, std::vector<int32_t>& dwell, bool avx512,
               int rounds = 100) {
  for (int round = 0; round < rounds; ++round) {
    size_t at = 0;
    for (size_t k = 0; k < c.prefix.size(); ++k) {
      const size_t rows = c.prefix[k].size() - 1;
      // Rows start with no candidate, as the fill seeds them.
      std::fill_n(best.begin() + static_cast<ptrdiff_t>(at), rows, std::numeric_limits<float>::infinity());
      std::fill_n(dwell.begin() + static_cast<ptrdiff_t>(at), rows, -1);
      const dp::CandidateArgs args{c.prefix[k].data(), c.prev[k].data(), c.prev[k].size(),
                                   c.pen.data(),       c.pen.size(),     rows,
                                   c.shift[k],         best.data() + at, dwell.data() + at};
      if (avx512)
        dp::score_candidates_avx512(args);
      else
        dp::score_candidates_portable(args);
      at += rows;
    }
  }
}

void candidate_loop() {
  if (!cpu_features().avx512f) {
    std::printf("candidate loop: no AVX-512F on this processor, skipped\n");
    return;
  }
  const Columns c = make_columns(200, 10);
  size_t cells = 0;
  for (const auto& p : c.prefix) cells += p.size() - 1;
  std::vector<float> best_a(cells), best_b(cells);
  std::vector<int32_t> dwell_a(cells), dwell_b(cells);
  const double portable = best_time([&] { score_all(c, best_a, dwell_a, false); });
  const double avx512 = best_time([&] { score_all(c, best_b, dwell_b, true); });
  bool same = dwell_a == dwell_b;
  for (size_t i = 0; same && i < cells; ++i)
    same = std::bit_cast<uint32_t>(best_a[i]) == std::bit_cast<uint32_t>(best_b[i]);
  std::printf("candidate loop, D = 10, %zu columns of 112-128 rows, 100 rounds: portable %.2f ms, "
              "AVX-512 %.2f ms\n",
              c.prefix.size(), portable * 1e3, avx512 * 1e3);
  std::printf("  AVX-512 / portable speed: %.2fx (target >= 2.5), outputs %s\n", portable / avx512,
              same ? "identical" : "DIFFER");
}

double ns_per_cell(size_t bases) {
  const auto read = marrowfin_test::synthetic_read(bases, 0.2f, 7);
  const auto start = marrowfin_test::perturbed(read.truth, 3, 8);
  std::vector<uint64_t> rel(start.begin(), start.end());
  auto band = fixed_band(rel, bases, 5, 2);
  size_t area = 0;
  for (size_t i = 0; i < bases; ++i) area += band->width(i);
  const DwellPenalty penalty{resolve_dwell_target(start), 0.5f};
  const double t = best_time([&] {
    auto b = refine_pass(*band, read.signal, read.levels, penalty, ContinuationRule::no_candidate);
    if (!b) std::abort();
  });
  const double ns = t * 1e9 / static_cast<double>(area);
  std::printf("refinement pass, %zu bases: band area %zu cells, %.2f ms, %.2f ns per cell\n", bases, area,
              t * 1e3, ns);
  return ns;
}

// What the refusal of input that cannot be refined costs: one pass over the
// levels and the samples the map covers, before any work.
void input_checks() {
  const auto read = marrowfin_test::synthetic_read(20000, 0.2f, 7);
  const auto start = marrowfin_test::perturbed(read.truth, 3, 8);
  const auto settings = RefineSettings::move_table_refinement(5, 2, 1);
  const double checks = best_time([&] {
    if (!check_refine_input(settings, read.signal, start, read.levels)) std::abort();
  }, 51);
  const double whole = best_time([&] {
    if (!refine_signal_map_core(settings, read.signal, start, read.levels)) std::abort();
  });
  // Each pass also bounds its squared errors before it fills the band.
  const std::span<const float> covered(read.signal.data() + start.front(), start.back() - start.front());
  const double per_pass = best_time([&] {
    if (!check_error_range(covered, start.front(), read.levels)) std::abort();
  }, 51);
  std::printf("input checks, 20,000 bases (%zu samples): %.1f us, error-range check %.1f us per pass, whole "
              "refinement %.1f ms\n",
              read.signal.size(), checks * 1e6, per_pass * 1e6, whole * 1e3);
  std::printf("  checks (input and 2 passes) / whole refinement: %.3f%% (target <= 1%%)\n",
              100.0 * (checks + 2 * per_pass) / whole);
}

}  // namespace

int main() {
  candidate_loop();
  const double small = ns_per_cell(2000);
  const double large = ns_per_cell(20000);
  std::printf("  time per cell, 20,000 / 2,000 bases: %.2fx (target <= 1.25)\n", large / small);
  input_checks();
  return 0;
}
