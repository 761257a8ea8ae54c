// The instruction sets this processor offers the kernels that come in one
// form per instruction set (SVB16 decoding and encoding, calibration, the
// penalised DP fill). Probed once per process; each kernel family chooses
// its form from these flags.
#pragma once

namespace marrowfin {

struct CpuFeatures {
  bool ssse3 = false;
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;  // also enabled by the operating system
};

// The flags of this processor, probed on the first call.
const CpuFeatures& cpu_features();

}  // namespace marrowfin
