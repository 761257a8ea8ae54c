// The checks Arrow's IPC file reader makes of a file's footer before it
// reads a batch, and of the messages the footer's Blocks point at when it
// reads them, made without opening the table: the routes that only count
// rows refuse every footer that the routes reading the table refuse, but for
// a column whose type no longer fits its batches' buffers.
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

// Success when the messages the Blocks of `footer` (which check_ipc_footer
// passed) point at in `table`, the whole IPC file, pass what Arrow's reader
// checks of them on reading the table's batches; checked only when the table
// has a batch, as Arrow reads nothing else then:
// - each dictionary's and each batch's message, read as Arrow's message
//   decoder reads it: the Block's metadata length holding exactly the
//   message's prefix and flatbuffer (or with the body too), the flatbuffer
//   verified, the body as long as the Block says, the message of the kind the
//   Block is for and not older than version 4;
// - each dictionary's id one of the schema's and carried by no dictionary
//   before it (but as a delta), and each of the schema's dictionary ids
//   carried by a dictionary.
// `every_batch` false checks only the first and last batch, the ones a count
// checked against a claimed total reads. Otherwise the error Arrow gives.
Status check_ipc_messages(std::span<const uint8_t> footer, std::span<const uint8_t> table, bool every_batch);

}  // namespace marrowfin
