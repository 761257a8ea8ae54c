// A file on disk as the random-access file Arrow's IPC reader reads from,
// read by position (pread) through one descriptor, every read on the calling
// thread.
#pragma once

#include <memory>

#include "core/pod5/ipc/caller_thread_file.hpp"
#include "core/util/fd.hpp"

namespace marrowfin {

// Takes the descriptor over. A read the system refuses fails with an Arrow
// I/O status that carries its errno (arrow_error makes it an Io error).
std::shared_ptr<CallerThreadFile> descriptor_file(UniqueFd fd);

}  // namespace marrowfin
