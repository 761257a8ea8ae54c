#include "core/util/forked.hpp"

#include <pthread.h>

namespace marrowfin {

// Constant-initialised, so it is valid before any handler can run.
constinit std::atomic<uint64_t> detail::forks_since_load{0};

namespace {

// Runs in the child, on its only thread, before fork() returns there.
void count_fork() { detail::forks_since_load.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before it can start any thread.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &count_fork);

}  // namespace

}  // namespace marrowfin
