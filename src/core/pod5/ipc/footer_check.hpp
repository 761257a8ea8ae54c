// The checks Arrow's IPC file reader makes of a file's footer before it
// reads a batch, made without opening the table: the routes that only count
// rows refuse every footer that the routes reading the table refuse.
#pragma once

#include <cstdint>
#include <span>

#include "core/util/result.hpp"

namespace marrowfin {

// Success when the IPC footer `footer` (the FlatBuffer before its length and
// the trailing "ARROW1") passes what Arrow's reader checks of it:
// - its structure, as Arrow's FlatBuffers verifier walks it (every table,
//   vtable, vector, string and offset of the Footer, its Schema and Fields,
//   their types, dictionary encodings, children and custom metadata, and the
//   Blocks; at most 128 tables deep and 8 per footer byte in all);
// - the schema Arrow builds from it (a schema and its field list present,
//   every field with a type Arrow can make, every dictionary encoding with an
//   integer index type, every metadata entry with a key and a value);
// - the Blocks of the record batches, and of the dictionaries when there is
//   a batch (none negative, each a multiple of 8, none past the end of the
//   IPC file, `file_size` bytes long).
// Otherwise the error Arrow gives, with Arrow's text.
Status check_ipc_footer(std::span<const uint8_t> footer, uint64_t file_size);

}  // namespace marrowfin
