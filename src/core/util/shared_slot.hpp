// A shared value that may be replaced while other threads still use the one
// they took.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace marrowfin {

namespace detail {
// The lock of the slot at `slot`, one of a fixed set shared by all slots of
// the process (slots of different files rarely share one). A lock is held
// only to copy or swap a pointer, never during I/O or while a value is
// destroyed. fork() takes them all first and both processes release them
// after, so a forked child never finds one held by a thread it does not
// have.
std::mutex& shared_slot_lock(const void* slot);
}  // namespace detail

// A caller takes its own reference (load) and keeps it for as long as it
// needs the value; a replaced value is freed when its last user lets go.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(detail::shared_slot_lock(this));
    return value_;
  }

  // Puts `fresh` in place of `seen` (what load() gave) unless another value
  // has taken its place meanwhile; returns the value the slot then holds.
  std::shared_ptr<const T> replace(const std::shared_ptr<const T>& seen, std::shared_ptr<const T> fresh) const {
    std::shared_ptr<const T> held;
    {
      std::lock_guard lock(detail::shared_slot_lock(this));
      if (value_ == seen) std::swap(value_, fresh);
      held = value_;
    }
    // `fresh` holds the replaced value, if any: freed once the lock is let go.
    return held;
  }

 private:
  mutable std::shared_ptr<const T> value_;
};

}  // namespace marrowfin
