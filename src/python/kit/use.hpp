// The shared/exclusive use guard of an object whose calls may run while
// another call on it has released the interpreter lock.
//
// A forked child has only the thread that called fork(). The claims that the
// parent's other threads held at that moment are copied with every object
// and would never be released in the child, so there each object counts its
// claims anew. The claims of the forking thread itself still count: its calls
// go on in the child. Every guard that holds a claim is therefore listed on
// its own thread, and the child's fork handler counts the listed ones again.
#pragma once

#include <cstdint>

#include "python/kit/lock_lost.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

namespace detail {
// Advanced in each forked child before fork() returns there, never
// elsewhere: a use state counted under an older value holds claims of
// threads that this process does not have.
inline constinit uint64_t use_epoch = 0;
}  // namespace detail

// Use state of an object: a count of shared users, or -1 while one call
// holds it exclusively. Only touched with the interpreter lock held (or in a
// forked child before fork() returns): a guard left by a thread whose lock
// was lost (lock_lost.hpp) leaves it as it is.
class UseState {
 public:
  // The claims held in this process.
  int& claims() {
    if (epoch_ != detail::use_epoch) {
      claims_ = 0;
      epoch_ = detail::use_epoch;
    }
    return claims_;
  }

 private:
  int claims_ = 0;
  uint64_t epoch_ = detail::use_epoch;
};

namespace detail {

// A claim that a guard holds, listed on the holding thread.
struct HeldClaim {
  UseState* use;
  bool exclusive;
  HeldClaim* next = nullptr;
};

// Lists `c` on this thread until unlist_claim(c); defined out of line, where
// the compiler does not take the listed guard for a dangling local.
void list_claim(HeldClaim& c);
void unlist_claim(HeldClaim& c);

}  // namespace detail

class SharedUse {
 public:
  explicit SharedUse(UseState& s) : claim_{&s, false} {}
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  // Returns false with RuntimeError "object is being changed by another call"
  // set.
  bool acquire() {
    int& n = claim_.use->claims();
    if (n < 0) {
      PyErr_SetString(PyExc_RuntimeError, "object is being changed by another call");
      return false;
    }
    ++n;
    detail::list_claim(claim_);
    held_ = true;
    return true;
  }
  ~SharedUse() {
    if (!held_) return;
    detail::unlist_claim(claim_);
    if (!lock_lost()) --claim_.use->claims();
  }

 private:
  detail::HeldClaim claim_;
  bool held_ = false;
};

class ExclusiveUse {
 public:
  explicit ExclusiveUse(UseState& s) : claim_{&s, true} {}
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  // Returns false with RuntimeError "object is in use by another call" set.
  bool acquire() {
    int& n = claim_.use->claims();
    if (n != 0) {
      PyErr_SetString(PyExc_RuntimeError, "object is in use by another call");
      return false;
    }
    n = -1;
    detail::list_claim(claim_);
    held_ = true;
    return true;
  }
  ~ExclusiveUse() {
    if (!held_) return;
    detail::unlist_claim(claim_);
    if (!lock_lost()) claim_.use->claims() = 0;
  }

 private:
  detail::HeldClaim claim_;
  bool held_ = false;
};

}  // namespace marrowfin::py
