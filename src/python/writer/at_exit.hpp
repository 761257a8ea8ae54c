// What the interpreter's exit does to Writers never closed.
//
// A Writer collected unclosed is discarded whenever that happens, never
// committed (writer.cpp); its line on standard error says "at exit" once the
// interpreter is finishing (no longer initialised: it has run its atexit
// callbacks and begins to clear the modules), "when it was collected" before.
//
// At the very end of the interpreter's finalisation, every temporary file
// still pending is removed (end_pending_outputs_at_exit): a Writer that a
// daemon thread holds or writes with is never collected, and an interpreter
// ending on an uncaught KeyboardInterrupt then kills itself with SIGINT, so
// the C exit handlers, which would remove it too, never run.
#pragma once

namespace marrowfin::py {

// Registers the final removal, once per process. Called by the module's
// start-up.
void register_exit_handlers();

}  // namespace marrowfin::py
