// What the interpreter's exit does to Writers never closed.
//
// A program that ends on an uncaught exception (KeyboardInterrupt included)
// has every Writer still unclosed discarded, as a `with` block left by an
// exception discards its Writer, never committed: what it was given is
// incomplete. The interpreter reports such an exception before it finalises
// (which sets sys.last_value), and an atexit callback, run before the
// interpreter collects the modules' globals, takes note of it; the Writers
// collected from then on are discarded (writer.cpp). After a normal exit they
// are committed, as at any collection.
//
// At the very end of the interpreter's finalisation, every temporary file
// still pending is removed (end_pending_outputs_at_exit): a Writer that a
// daemon thread holds or writes with is never collected, and an interpreter
// ending on an uncaught KeyboardInterrupt then kills itself with SIGINT, so
// the C exit handlers, which would remove it too, never run.
#pragma once

#include "python/kit/python.hpp"

namespace marrowfin::py {

// Registers both, once per process; false with an exception set on failure.
// Called by the module's start-up.
bool register_exit_handlers();

// True once the exit is known to end the program on an uncaught exception.
bool ending_on_uncaught_exception();

}  // namespace marrowfin::py
