// Replaces the global operator new/delete of the test binary with malloc/free
// plus a record of the largest request.
#include "alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// While this is false, allocate() records nothing, so requests made outside a LargestAllocation's
// lifetime leave no trace.
std::atomic<bool> g_armed{false};
// Both variables are shared by the whole process, so keep one LargestAllocation alive at a time: a
// second one resets the record, and the first to die disarms the other.
std::atomic<size_t> g_largest{0};

void* allocate(size_t n) {
  if (g_armed.load(std::memory_order_relaxed)) {
    size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so a larger value from another thread ends the loop: with n
    // = 100 and seen = 40, a concurrent 200 makes seen 200 and stays.
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  // malloc(0) may return null, which operator new would report as bad_alloc, so an empty request
  // asks for one byte.
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

namespace marrowfin_test {
LargestAllocation::LargestAllocation() {
  // Cleared before arming; in the other order a request recorded in between would be wiped.
  g_largest.store(0);
  g_armed.store(true);
}
LargestAllocation::~LargestAllocation() { g_armed.store(false); }
size_t LargestAllocation::bytes() const { return g_largest.load(); }
}  // namespace marrowfin_test

void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
