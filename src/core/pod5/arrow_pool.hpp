// The memory pool of the library's Arrow allocations.
#pragma once

#include <arrow/memory_pool.h>

#include "core/util/forked.hpp"

namespace marrowfin {

// Arrow's default pool, or in a forked child the C library's allocator. The
// default pool's allocator keeps locks of its own, which a parent thread
// allocating at the fork leaves held in the child for good; the C library's
// allocator is made consistent by fork() itself.
inline arrow::MemoryPool* arrow_pool() {
  return in_forked_child() ? arrow::system_memory_pool() : arrow::default_memory_pool();
}

}  // namespace marrowfin
