// AnchoredReads.load_kmer_table: the k-mer levels the residual feature is
// measured against.
#include <fmt/format.h>

#include "core/signal/resquiggle/kmer_levels.hpp"
#include "python/anchored/anchored_reads.hpp"
#include "python/kit/args.hpp"
#include "python/kit/errors.hpp"

namespace marrowfin::py {

PyObject* anchored_load_kmer_table(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<2> params{"load_kmer_table()", {"path", "center_idx"}, 1};
  BoundArgs<2> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  return AnchoredReadsShell::with_exclusive(self, [&](AnchoredState& o) -> PyObject* {
    std::string path;
    std::optional<uint64_t> center;
    if (!convert("path", [&] { return to_path_or_bytes(a[0], path); })) return nullptr;
    if (a[1] && !convert("center_idx", [&] { return to_optional(a[1], center); })) return nullptr;

    auto loaded = load_kmer_levels(path);
    if (!loaded) return file_error_to_pyerr(loaded.error());
    const uint64_t k = loaded->k;
    const uint64_t centre = center.value_or(k / 2);
    if (centre >= k) return raise(PyExc_ValueError, fmt::format("center_idx {} outside a {}-mer", centre, k));
    // Told before the table is installed: a warning turned into an error
    // leaves the object's previous table in place.
    if (auto warning = unusable_lines_warning(path, *loaded);
        warning && PyErr_WarnEx(PyExc_UserWarning, warning->c_str(), 1) < 0)
      return nullptr;

    // A new state: the next extraction builds its own dense table.
    auto kmers = std::make_unique<KmerLevelMap>();
    kmers->levels = std::move(loaded->levels);
    kmers->k = loaded->k;
    kmers->center = static_cast<uint32_t>(centre);
    o.kmers = std::move(kmers);
    return PyLong_FromUnsignedLongLong(k);
  });
}

}  // namespace marrowfin::py
