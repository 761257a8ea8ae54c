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

// The length extract_signal gives when it succeeds: the leading samples the
// rows announce, up to `max_samples`, each row counted at most as many
// samples as its bytes can hold. So it sizes a buffer without trusting the
// file's sample counts beyond its own length.
uint64_t signal_length_bound(std::span<const SignalRow> rows, uint64_t max_samples);

// extract_signal into `out`, which must be exactly signal_length_bound long:
// a signal that comes out shorter or longer fails, so no slot is left unset.
Status extract_signal_into(std::span<const SignalRow> rows, uint64_t max_samples, std::span<int16_t> out);

// The samples of an uncompressed row; InvalidState unless it has exactly two
// bytes per sample.
Result<std::vector<int16_t>> copy_raw_chunk(const SignalRow& row);

// The length of a row in VBZ form: a VBZ row's stored length; for a raw
// row, the length of its samples compressed with VBZ.
Result<uint64_t> vbz_chunk_size(const SignalRow& row);

}  // namespace marrowfin
