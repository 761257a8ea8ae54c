// Result type and early-return helpers shared by the whole core.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "core/util/error.hpp"

namespace marrowfin {

template <class T>
using Result = std::expected<T, Pod5Error>;

using Status = std::expected<void, Pod5Error>;

inline Status ok() { return {}; }

template <class E>
inline std::unexpected<Pod5Error> fail(E&& e) {
  return std::unexpected<Pod5Error>(Pod5Error(std::forward<E>(e)));
}

// `result`, its error told as one of the file at `path` (in_file): for
// callers that handle many files.
template <class T>
Result<T> in_file(Result<T>&& result, const std::string& path) {
  if (!result) return std::unexpected(in_file(std::move(result.error()), path));
  return std::move(result);
}

// `result`, its error told as one of the read `id` (in_read).
template <class T>
Result<T> in_read(Result<T>&& result, const ReadId& id) {
  if (!result) return std::unexpected(in_read(std::move(result.error()), id));
  return std::move(result);
}

}  // namespace marrowfin

#define MF_CONCAT_INNER(a, b) a##b
#define MF_CONCAT(a, b) MF_CONCAT_INNER(a, b)

// Evaluate `expr` (any std::expected); on error return its error from the caller.
#define MF_TRY(expr)                                                                                        \
  do {                                                                                                      \
    auto&& mf_try_result_ = (expr);                                                                         \
    if (!mf_try_result_) return std::unexpected(std::move(mf_try_result_.error()));                         \
  } while (0)

#define MF_TRY_ASSIGN_IMPL(tmp, lhs, expr)                                          \
  auto tmp = (expr);                                                                \
  if (!tmp) return std::unexpected(std::move(tmp.error()));                         \
  lhs = std::move(*tmp)

// `MF_TRY_ASSIGN(auto x, f());` declares x from f()'s value or returns its error.
#define MF_TRY_ASSIGN(lhs, expr) MF_TRY_ASSIGN_IMPL(MF_CONCAT(mf_try_tmp_, __LINE__), lhs, expr)
