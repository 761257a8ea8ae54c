/*
 * Gives each thread its own state, built on first call.
 */
#include "core/pod5/compression/vbz_thread_state.hpp"

namespace marrowfin {

VbzThreadState& vbz_thread_state() {
  thread_local VbzThreadState state;
  return state;
}

}  // namespace marrowfin
