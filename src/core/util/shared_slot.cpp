#include "core/util/shared_slot.hpp"

#include <pthread.h>

#include <array>
#include <cstdint>

namespace marrowfin::detail {
namespace {

constexpr size_t kLocks = 64;
std::array<std::mutex, kLocks> g_locks;

// Taken by the forking thread before fork(), in one order, and let go in
// both processes by that same thread: no slot is copied half swapped, and
// the child finds every lock free.
void take_all() {
  for (std::mutex& m : g_locks) m.lock();
}
void let_all_go() {
  for (std::mutex& m : g_locks) m.unlock();
}

[[maybe_unused]] const int fork_handlers_registered = pthread_atfork(&take_all, &let_all_go, &let_all_go);

}  // namespace

std::mutex& shared_slot_lock(const void* slot) {
  // Slots are members of objects some hundred bytes apart: the bits above
  // the alignment spread them.
  const auto at = reinterpret_cast<uintptr_t>(slot);
  return g_locks[(at >> 6 ^ at >> 12) % kLocks];
}

}  // namespace marrowfin::detail
