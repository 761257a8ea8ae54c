#include "core/util/cpu_features.hpp"

namespace marrowfin {
namespace {

CpuFeatures probe() {
  // The compiler's own probe, which also asks the operating system whether
  // it saves the vector registers of AVX and AVX-512.
  __builtin_cpu_init();
  CpuFeatures f;
  f.ssse3 = __builtin_cpu_supports("ssse3");
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  f.avx512f = __builtin_cpu_supports("avx512f");
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = probe();
  return features;
}

}  // namespace marrowfin
