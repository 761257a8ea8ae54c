#include "python/writer/at_exit.hpp"

#include "core/pod5/writer/pending_output.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

bool g_ending_on_uncaught_exception = false;  // both guarded by the interpreter lock
bool g_registered = false;

// The atexit callback. The interpreter's report of an exception nobody
// caught sets sys.last_value; a SystemExit is not reported so, and neither is
// an exception of another thread. In an interactive session (sys.ps1 set)
// such a report ends a statement, not the program, so its exit is a normal
// one.
PyObject* note_how_the_program_ends(PyObject*, PyObject*) {
  PyObject* last = PySys_GetObject("last_value");  // borrowed; absent: null, no exception
  if (last && last != Py_None && !PySys_GetObject("ps1")) g_ending_on_uncaught_exception = true;
  Py_RETURN_NONE;
}

PyMethodDef kNoteDef = {"note_how_the_program_ends", MF_NOARGS(note_how_the_program_ends), METH_NOARGS,
                        nullptr};

}  // namespace

bool register_exit_handlers() {
  if (g_registered) return true;
  Ref note = Ref::steal(PyCFunction_NewEx(&kNoteDef, nullptr, nullptr));
  if (!note) return false;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", note.get()));
  if (!registered) return false;
  // The interpreter keeps at most 32 such functions. Without ours, the C
  // exit handler still removes what is left at a normal exit.
  (void)Py_AtExit(&end_pending_outputs_at_exit);
  g_registered = true;
  return true;
}

bool ending_on_uncaught_exception() { return g_ending_on_uncaught_exception; }

}  // namespace marrowfin::py
