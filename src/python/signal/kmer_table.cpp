/*
 * Lets Python load a k-mer level table from a file and look up expected levels in it. The static
 * method from_file is the way in: it moves the loaded table into a new object, since the class
 * cannot be instantiated directly. After that the methods and getters read the table through
 * table_of without changing it. The two whole-sequence methods differ in where they place a
 * k-mer's level and share levels_array for the rest.
 */
#include "python/signal/kmer_table.hpp"

#include <array>
#include <string>

#include "core/signal/resquiggle/kmer_table.hpp"
#include "python/kit/args.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/shell.hpp"

namespace marrowfin::py {
namespace {

using KmerTableShell = Shell<KmerTable, Sharing::Frozen>;

const KmerTable& table_of(PyObject* self) { return KmerTableShell::value(self); }

// Being a static method, it gets no instance: the first parameter is null and stays unused.
PyObject* from_file(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"from_file()", {"path"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::string path;
  if (!convert("path", [&] { return to_path_or_bytes(a[0], path); })) return nullptr;
  auto table = KmerTable::from_file(path);
  // A failed load goes through file_error_to_pyerr, while failed lookups below become a
  // ValueError. No Python object has been made yet, so there is nothing to undo.
  if (!table) return file_error_to_pyerr(table.error());
  return KmerTableShell::wrap(kmer_table_type(), std::move(*table));
}

PyObject* get(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"get()", {"kmer"}, 1};
  BoundArgs<1> a;
  std::string kmer;
  // The order matters: bind fills `a`, and the conversion of a[0] runs only if that succeeded.
  if (!params.bind(args, kwargs, a) || !convert("kmer", [&] { return to_str(a[0], kmer); })) return nullptr;
  auto level = table_of(self).get(kmer);
  if (!level) return error_to_value_error(level.error());
  return PyFloat_FromDouble(static_cast<double>(*level));
}

// Places the level of the k-mer starting at base i on base i + centre. With k = 5, centre = 2 and
// 8 bases there are four k-mers, starting at 0 to 3, so bases 2 to 5 get levels and bases 0, 1, 6
// and 7 read 0.0. An error from the lookup becomes a ValueError.
PyObject* levels_array(PyObject* self, const std::string& seq, size_t centre) {
  auto levels = kmer_levels_along_sequence(table_of(self), seq, centre);
  if (!levels) return error_to_value_error(levels.error());
  return numpy_array_from_vector(std::move(*levels));
}

PyObject* extract_levels(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"extract_levels()", {"seq"}, 1};
  BoundArgs<1> a;
  std::string seq;
  if (!params.bind(args, kwargs, a) || !convert("seq", [&] { return to_str(a[0], seq); })) return nullptr;
  // Uses the position stored in the table, so the result equals extract_levels_at with
  // centre=dominant_base.
  return levels_array(self, seq, table_of(self).dominant_base);
}

PyObject* extract_levels_at(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<2> params{"extract_levels_at()", {"seq", "centre"}, 2};
  BoundArgs<2> a;
  std::string seq;
  // Unsigned, so a negative centre already fails in the conversion. It is not compared with k
  // here: the value goes on to kmer_levels_along_sequence, whose error levels_array reports.
  uint64_t centre = 0;
  if (!params.bind(args, kwargs, a) || !convert("seq", [&] { return to_str(a[0], seq); }) ||
      !convert("centre", [&] { return to_u64(a[1], centre); }))
    return nullptr;
  return levels_array(self, seq, static_cast<size_t>(centre));
}

PyObject* get_k(PyObject* self, void*) { return PyLong_FromUnsignedLong(table_of(self).k); }
PyObject* get_dominant_base(PyObject* self, void*) { return PyLong_FromUnsignedLong(table_of(self).dominant_base); }

// METH_STATIC lets from_file be called on the class itself. The "$self" in the other signatures
// marks the bound instance, which Python's help leaves out of the argument list; from_file has
// none.
PyMethodDef kMethods[] = {
    {"from_file", MF_VARARGS(from_file), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "from_file(path)\n--\n\nLoad a kmer table from a tab-delimited `kmer\\tlevel` file (`.gz` ok)."},
    {"get", MF_VARARGS(get), METH_VARARGS | METH_KEYWORDS,
     "get($self, kmer)\n--\n\nExpected level for a single kmer."},
    {"extract_levels", MF_VARARGS(extract_levels), METH_VARARGS | METH_KEYWORDS,
     "extract_levels($self, seq)\n--\n\n"
     "Expected level at every base of `seq`: each kmer's level is placed at its\n"
     "`dominant_base`; bases no kmer centres on read 0.0. Returns a float32 array.\n\n"
     "The 0.0 bases are the first `dominant_base` and the last `k - 1 - dominant_base`\n"
     "(two at each end for a centred 5-mer). `refine_signal_map` would match them\n"
     "against a level of 0.0: leave them out of a refinement (slice the levels and the map)."},
    {"extract_levels_at", MF_VARARGS(extract_levels_at), METH_VARARGS | METH_KEYWORDS,
     "extract_levels_at($self, seq, centre)\n--\n\n"
     "As extract_levels, with each kmer's level placed at position `centre` within it:\n"
     "the first `centre` and the last `k - 1 - centre` bases read 0.0."},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make both attributes read-only: assigning to them raises AttributeError.
PyGetSetDef kGetSet[] = {
    {"k", MF_GETTER(get_k), nullptr, "Kmer length.", nullptr},
    {"dominant_base", MF_GETTER(get_dominant_base), nullptr,
     "Position within the kmer that this table assigns its level to.\n\n"
     "Chosen from the table itself (the position whose base separates the levels\n"
     "most, by a Kruskal-Wallis statistic); it need not be the midpoint `k / 2`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("A kmer level table loaded from a `kmer\\tlevel` file (gzip supported).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&KmerTableShell::dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// Without the flag that forbids instantiation the type would inherit object's constructor, and
// KmerTable() could give an object in which no table was ever built. With it, that call raises
// TypeError.
PyType_Spec kSpec = KmerTableShell::type_spec(
    "marrowfin.KmerTable", Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots);

}  // namespace

PyTypeObject* kmer_table_type() { return KmerTableShell::type(kSpec); }

}  // namespace marrowfin::py
