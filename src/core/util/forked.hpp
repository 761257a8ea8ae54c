// Processes made by fork().
//
// A forked child has only the thread that called fork(). Whatever the
// parent's other threads were doing is copied as it stood and never goes on:
// a lock they held stays held, a task they had taken never finishes, the
// worker pool's queues and sleeping workers are images of threads that do
// not exist. The library's process-wide pieces ask here whether they run in
// such a child and then keep to the calling thread or start afresh.
#pragma once

#include <atomic>
#include <cstdint>

namespace marrowfin {

namespace detail {
extern std::atomic<uint64_t> forks_since_load;
}

// The number of forks between this process and the one that loaded the
// library: 0 there, and in any process that loaded it itself.
inline uint64_t fork_generation() { return detail::forks_since_load.load(std::memory_order_relaxed); }

// True in a process forked from one that had the library loaded.
inline bool in_forked_child() { return fork_generation() != 0; }

}  // namespace marrowfin
