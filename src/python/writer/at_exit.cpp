#include "python/writer/at_exit.hpp"

#include "core/pod5/writer/pending_output.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

void register_exit_handlers() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return;
  registered = true;
  // The interpreter keeps at most 32 such functions. Without ours, the C
  // exit handler still removes what is left at a normal exit.
  (void)Py_AtExit(&end_pending_outputs_at_exit);
}

}  // namespace marrowfin::py
