// Argument binding and per-parameter converters.
//
// Binding maps positional and keyword arguments onto a fixed parameter list
// with the interpreter's usual call errors. Each converter sets a Python
// exception and returns false on failure; `convert` then attaches the note
// "while processing '{name}'" naming the parameter.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "python/kit/errors.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {

struct ParamList {
  const char* function;      // name used in call errors, e.g. "ReadData()"
  const char* const* names;  // parameter names in order
  size_t count;
  size_t required;  // the first `required` parameters must be given
  size_t positional;  // only the first `positional` may be given by position
};

// Fills out[i] (all nullptr on entry) with a strong reference to each given
// parameter's value, leaving nullptr for each omitted one; the caller
// releases them. Returns false with TypeError set on a binding error, `out`
// left all nullptr.
bool bind_arguments(const ParamList& params, PyObject* args, PyObject* kwargs, PyObject** out);

// The values bound to a call's parameters, each held by a strong reference
// (nullptr for an omitted one) until the holder goes, at the end of the
// call. A keyword value is otherwise only borrowed from the keyword dict,
// which may be the caller's own (PyObject_Call hands it over as it is) and
// which Python code run by a later argument's conversion may clear. Not
// released on a thread whose lock was lost (lock_lost.hpp).
template <size_t N>
class BoundArgs {
 public:
  BoundArgs() = default;
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;
  ~BoundArgs() {
    if (lock_lost()) return;
    for (PyObject* v : values_) Py_XDECREF(v);
  }

  // The value bound to parameter i, or nullptr when it was omitted.
  PyObject* operator[](size_t i) const { return values_[i]; }

 private:
  template <size_t>
  friend struct Params;
  std::array<PyObject*, N> values_{};
};

template <size_t N>
struct Params {
  const char* function;
  std::array<const char*, N> names;
  size_t required;
  size_t positional = N;  // the rest are keyword-only

  // Binds into a fresh holder; one with more slots (M > N) keeps its last
  // ones empty.
  template <size_t M>
  requires(M >= N) bool bind(PyObject* args, PyObject* kwargs, BoundArgs<M>& out) const {
    ParamList list{function, names.data(), N, required, positional};
    return bind_arguments(list, args, kwargs, out.values_.data());
  }
};

// The type's name, as in "'int' object is not ...".
std::string type_name(PyObject* o);

// --- converters (no note attached) -----------------------------------------

bool to_str(PyObject* o, std::string& out);
// The same without a copy: the text stays owned by `o` (valid while it lives).
bool to_str_view(PyObject* o, std::string_view& out);
bool to_bool(PyObject* o, bool& out);  // bool or numpy boolean scalar only
bool to_f32(PyObject* o, float& out);  // anything float() accepts, rounded to 32 bits
bool to_f64(PyObject* o, double& out);
bool to_u64(PyObject* o, uint64_t& out);  // integer index protocol, 0..2^64-1
bool to_i64(PyObject* o, int64_t& out);
// str, or os.PathLike returning str; encoded with the file-system encoding.
// A path holding a NUL byte raises ValueError "embedded null byte" (every
// path converter refuses it, before any file is touched).
bool to_path(PyObject* o, std::string& out);
// As to_path, and also bytes or os.PathLike returning bytes (used as they
// are).
bool to_path_or_bytes(PyObject* o, std::string& out);
// OverflowError "integer out of range".
void raise_integer_out_of_range();
// Any sequence but a str; calls `item(obj)` for each element in order.
template <class F>
bool for_each_in_sequence(PyObject* o, F&& item);

template <class T>
bool to_uint(PyObject* o, T& out) {
  uint64_t v;
  if (!to_u64(o, v)) return false;
  if (v > std::numeric_limits<T>::max()) {
    raise_integer_out_of_range();
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

template <class T>
bool to_int(PyObject* o, T& out) {
  int64_t v;
  if (!to_i64(o, v)) return false;
  if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
    raise_integer_out_of_range();
    return false;
  }
  out = static_cast<T>(v);
  return true;
}

// An integer of a type narrower than 64 bits, through the integer index
// protocol; any value outside T's range, however large, raises OverflowError
// "integer out of range".
bool to_ranged_int(PyObject* o, long long min, long long max, long long& out);

template <class T>
requires(sizeof(T) < 8 && std::is_integral_v<T>) bool to_small_int(PyObject* o, T& out) {
  long long v;
  if (!to_ranged_int(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v)) return false;
  out = static_cast<T>(v);
  return true;
}

// None gives an empty list; otherwise any sequence but a str, of integers in
// 0..2^64-1.
bool to_u64_list(PyObject* o, std::vector<uint64_t>& out);

// None gives an empty map; otherwise a dict of str keys and str values.
bool to_str_map(PyObject* o, std::unordered_map<std::string, std::string>& out);

// The converter that matches a record field's type.
template <class T>
bool to_field(PyObject* o, T& out) {
  if constexpr (std::is_same_v<T, std::string>)
    return to_str(o, out);
  else if constexpr (std::is_same_v<T, bool>)
    return to_bool(o, out);
  else if constexpr (std::is_same_v<T, float>)
    return to_f32(o, out);
  else if constexpr (std::is_same_v<T, double>)
    return to_f64(o, out);
  else if constexpr (std::is_same_v<T, uint64_t>)
    return to_u64(o, out);
  else if constexpr (std::is_same_v<T, int64_t>)
    return to_i64(o, out);
  else if constexpr (std::is_integral_v<T>)
    return to_small_int(o, out);
  else if constexpr (std::is_same_v<T, std::vector<uint64_t>>)
    return to_u64_list(o, out);
  else if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>)
    return to_str_map(o, out);
  else
    static_assert(sizeof(T) == 0, "no converter for T");
}

// Runs a converter and, on failure, names the parameter in a note.
template <class F>
bool convert(const char* name, F&& conv) {
  if (conv()) return true;
  add_param_note(name);
  return false;
}

// Converts a bound argument into `field`; an omitted one (nullptr) leaves the
// field at its default.
template <class T>
bool convert_given(const char* name, PyObject* given, T& field) {
  return !given || convert(name, [&] { return to_field(given, field); });
}

// A str given where a list is expected.
void raise_str_not_list();

template <class F>
bool for_each_in_sequence(PyObject* o, F&& item) {
  if (PyUnicode_Check(o)) {
    raise_str_not_list();
    return false;
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'Sequence'", type_name(o).c_str());
    return false;
  }
  Ref iter = Ref::steal(PyObject_GetIter(o));
  if (!iter) return false;
  while (Ref element = Ref::steal(PyIter_Next(iter.get()))) {
    if (!item(element.get())) return false;
  }
  return !PyErr_Occurred();
}

// How many items ahead of the current one a walk over a large list fetches
// the items early: its objects lie all over the heap, each a cache miss.
inline constexpr Py_ssize_t kListPrefetchAhead = 12;

// How many items of `item_size` bytes to reserve room for before walking
// sequence `o`, in `out`: the length of a list or tuple, which is their true
// length; for any other object the length its __len__ claims, which may be
// anything (2**60), so the room it buys is capped at kMaxReserveFromClaim
// bytes; 0 when it gives no length (no __len__, or one that raises
// TypeError, as operator.length_hint takes it). Any other exception its
// __len__ raises is the caller's: false with it set.
inline constexpr size_t kMaxReserveFromClaim = size_t{8} << 20;
bool sequence_length_hint(PyObject* o, size_t item_size, size_t& out);

template <class T>
bool reserve_for_sequence(std::vector<T>& v, PyObject* o) {
  size_t n = 0;
  if (!sequence_length_hint(o, sizeof(T), n)) return false;
  v.reserve(n);
  return true;
}

}  // namespace marrowfin::py

namespace marrowfin::py {

// None gives an empty optional; anything else goes through the field's
// converter.
template <class T>
bool to_optional(PyObject* o, std::optional<T>& out) {
  if (o == Py_None) {
    out.reset();
    return true;
  }
  T v;
  if (!to_field(o, v)) return false;
  out = v;
  return true;
}

}  // namespace marrowfin::py
