// An embedded Arrow IPC table of a mapped POD5 file, as the file Arrow's IPC
// reader reads it from.
//
// Arrow's reader keeps pointers into the bytes it was handed: it reads its
// table's footer through them on every later call. Bytes that another
// program rewrites in place under the map would then be read without the
// checks Arrow made when it first took them. So every read is handed over
// as a private copy, except the record batches that the table's own footer
// lists (by the copy of the footer Arrow is given): those, the bulk of the
// bytes, stay slices of the map. Arrow checks a batch's metadata while it
// decodes the batch and keeps nothing of it; the body's values are read by
// Arrow's checks and this library's decoders, each checked as it is read.
#pragma once

#include <cstdint>
#include <memory>

#include "core/pod5/ipc/caller_thread_file.hpp"
#include "core/pod5/reader/mapped_file.hpp"

namespace marrowfin {

// The bytes [offset, offset + length) of the map (within the file) as a
// random-access file for Arrow's IPC reader. The trailer and footer are
// copied once, when the source is made.
std::shared_ptr<CallerThreadFile> mapped_table_source(std::shared_ptr<const MappedFile> map,
                                                                 uint64_t offset, uint64_t length);

}  // namespace marrowfin
