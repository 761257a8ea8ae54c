// The shared/exclusive use guard of an object whose calls may run while
// another call on it has released the interpreter lock.
#pragma once

#include "python/kit/lock_lost.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// Use state of an object: a count of shared users, or -1 while one call
// holds it exclusively. Only touched with the interpreter lock held: a guard
// left by a thread whose lock was lost (lock_lost.hpp) leaves it as it is.
struct UseState {
  int state = 0;
};

class SharedUse {
 public:
  explicit SharedUse(UseState& s) : s_(s) {}
  // Returns false with RuntimeError "object is being changed by another call"
  // set.
  bool acquire() {
    if (s_.state < 0) {
      PyErr_SetString(PyExc_RuntimeError, "object is being changed by another call");
      return false;
    }
    ++s_.state;
    held_ = true;
    return true;
  }
  ~SharedUse() {
    if (held_ && !lock_lost()) --s_.state;
  }

 private:
  UseState& s_;
  bool held_ = false;
};

class ExclusiveUse {
 public:
  explicit ExclusiveUse(UseState& s) : s_(s) {}
  // Returns false with RuntimeError "object is in use by another call" set.
  bool acquire() {
    if (s_.state != 0) {
      PyErr_SetString(PyExc_RuntimeError, "object is in use by another call");
      return false;
    }
    s_.state = -1;
    held_ = true;
    return true;
  }
  ~ExclusiveUse() {
    if (held_ && !lock_lost()) s_.state = 0;
  }

 private:
  UseState& s_;
  bool held_ = false;
};

}  // namespace marrowfin::py
