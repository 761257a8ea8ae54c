// What a call hands on to the tasks it runs on the worker pool.
//
// A context bound to the calling thread is bound again around each of the
// call's tasks, on whichever thread runs it; a thread that runs another
// call's task meanwhile (while it waits inside the pool) has that call's
// context, or none, for the length of that task. The only kind of context is
// a call's looks at sidecar directories (core/pod5/reader/sidecar_looks.hpp).
#pragma once

namespace marrowfin {

class CallContext {
 protected:
  CallContext() = default;
  ~CallContext() = default;
};

// The context bound to the calling thread, or null.
const CallContext* bound_call_context();

// Binds `context` (null: none) to the calling thread for its lifetime; the
// binding before it comes back after.
class CallContextBinding {
 public:
  explicit CallContextBinding(const CallContext* context);
  ~CallContextBinding();
  CallContextBinding(const CallContextBinding&) = delete;
  CallContextBinding& operator=(const CallContextBinding&) = delete;

 private:
  const CallContext* before_;
};

}  // namespace marrowfin
