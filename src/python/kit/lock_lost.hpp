// A thread that the interpreter ends while it takes the interpreter lock back.
//
// At exit, Python 3.11 to 3.13 end a daemon thread that asks for the lock
// with pthread_exit, which unwinds the thread's stack as a forced unwind
// (abi::__forced_unwind): destructors run, a catch (...) must rethrow it, and
// a noexcept frame on the way aborts the process. The thread then holds no
// lock while the main thread finalizes the interpreter, so on its way out it
// must touch no Python object: what it still references is left to the
// ending process. Only the re-take after a release (GilRelease) marks the
// thread; an unwind that starts inside Python code the module calls (an
// argument's __index__, say) is let through unmarked.
#pragma once

#include <cxxabi.h>

#include "python/kit/python.hpp"

namespace marrowfin::py {

namespace detail {
inline thread_local constinit bool lock_lost = false;
}  // namespace detail

// True on a thread that is being unwound because taking the lock back ended it.
inline bool lock_lost() { return detail::lock_lost; }

// PyEval_RestoreThread(state). When the interpreter ends the thread instead
// of handing it the lock, marks the thread and lets the unwind go on (the
// only exception that can leave the interpreter's C code).
inline void take_lock_back(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    detail::lock_lost = true;
    throw;
  }
}

// Called first in a catch (...) handler: rethrows the exception being handled
// when it is a forced unwind, so that the handler only ever sees C++
// exceptions. A forced unwind carries no object, and the handler's reference
// to it is bound to null: UBSan's null check is off for that one binding.
[[gnu::no_sanitize("null")]] inline void rethrow_if_forced_unwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

}  // namespace marrowfin::py
