// Which kernel the penalised DP fill uses, chosen once per process from
// MARROWFIN_DP_BACKEND.
#pragma once

namespace marrowfin {

enum class DpBackend { scalar = 0, avx512 = 1, automatic = 2 };

// "scalar" and "avx512" exactly (case matters, no trimming); anything else,
// or an unset variable, is the default.
DpBackend parse_dp_backend(const char* value);

// Read from the environment on first use; later changes have no effect.
DpBackend dp_backend();

// True when the penalised fill runs its AVX-512 kernel in this process.
bool dp_uses_avx512();

}  // namespace marrowfin
