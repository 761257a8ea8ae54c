// Owned references and the interpreter-lock release guard.
#pragma once

#include <utility>

#include "python/kit/lock_lost.hpp"
#include "python/kit/python.hpp"

namespace marrowfin::py {

// An owned (strong) reference; releases it on destruction, except on a
// thread whose lock was lost (lock_lost.hpp).
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() {
    if (p_ && !lock_lost()) Py_DECREF(p_);
  }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Releases the interpreter lock for its scope. No Python object may be
// touched while it is alive. Taking the lock back may end the thread (at
// exit, for a daemon thread): the destructor then lets the unwind through.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { take_lock_back(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

template <class F>
auto without_gil(F&& f) {
  GilRelease release;
  return f();
}

}  // namespace marrowfin::py
