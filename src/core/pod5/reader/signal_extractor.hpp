// Turns a read's signal rows into its samples, and its rows into the VBZ
// chunks whose lengths make up the read's stored byte count.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/pod5/reader/signal_row.hpp"
#include "core/util/read_id.hpp"
#include "core/util/result.hpp"

namespace marrowfin {

// The first `max_samples` samples of a read whose rows are given in signal
// order (pass UINT64_MAX for all of them). Rows after the limit are never
// touched, and a large VBZ chunk of which only a little is needed is
// decompressed only as far as that. Read ids are not checked here.
Result<std::vector<int16_t>> extract_signal(std::span<const SignalRow> rows, uint64_t max_samples);

// The samples of an uncompressed row; InvalidState unless it has exactly two
// bytes per sample.
Result<std::vector<int16_t>> copy_raw_chunk(const SignalRow& row);

// The length of a row in VBZ form: a VBZ row's stored length; for a raw
// row, the length of its samples compressed with VBZ.
Result<uint64_t> vbz_chunk_size(const SignalRow& row);

}  // namespace marrowfin
