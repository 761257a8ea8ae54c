// Turns an allocation failure inside `f` into an error value, so that sizes
// taken from a file can never throw out of the library.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>

#include "core/util/result.hpp"

namespace marrowfin {

template <class F>
auto catch_bad_alloc(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return fail(err::Io{IoError::from_errno(ENOMEM)});
  } catch (const std::length_error&) {
    return fail(err::Io{IoError::from_errno(ENOMEM)});
  }
}

}  // namespace marrowfin
