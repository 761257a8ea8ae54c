/*
 * Turns an environment setting into a choice cached for the process, then combines it with CPU
 * detection.
 */
#include "core/signal/refine/dp_backend.hpp"

#include <cstdlib>
#include <cstring>

#include "core/util/cpu_features.hpp"

namespace marrowfin {

DpBackend parse_dp_backend(const char* value) {
  if (!value) return DpBackend::automatic;
  if (std::strcmp(value, "scalar") == 0) return DpBackend::scalar;
  if (std::strcmp(value, "avx512") == 0) return DpBackend::avx512;
  return DpBackend::automatic;
}

DpBackend dp_backend() {
  static const DpBackend chosen = parse_dp_backend(std::getenv("MARROWFIN_DP_BACKEND"));  // once-guarded
  return chosen;
}

bool dp_uses_avx512() {
  // Requesting avx512 acts like automatic here: without the CPU feature the answer is still false.
  static const bool use = dp_backend() != DpBackend::scalar && cpu_features().avx512f;
  return use;
}

}  // namespace marrowfin
