/*
 * Defines the Python type marrowfin.AnchoredReads. Its constructor converts the Python arguments
 * to C++ settings, scans the BAM at once and wraps the resulting read set in an AnchoredState. The
 * getters defined here read that set through with_set and build fresh Python objects from it. The
 * state's other two fields start out empty: index_pod5 sets the attachment and load_kmer_table the
 * level table, and extract refuses to run while there is no attachment. The tables at the end bind
 * these functions, and those of the neighbouring files, to the type.
 */
#include "python/anchored/anchored_reads.hpp"

#include "python/kit/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/ref.hpp"

namespace marrowfin::py {
namespace {

// A sequence of integers, each in the signed 32-bit range; a str is refused
// although it is a sequence.
bool to_offsets(PyObject* o, std::vector<int32_t>& out) {
  // The helper returns true when it has refused, with the TypeError already set, so the sense is
  // inverted here. Without this test a str would be walked character by character.
  if (refuse_single_str(o)) return false;
  return for_each_in_sequence(o, [&](PyObject* item) {
    int32_t v;
    if (!to_small_int(item, v)) return false;
    // Offsets before a bad item stay in `out`: [1, 2, "x"] leaves 1 and 2 there. anchored_new
    // gives up its settings on failure, so the partial list is not used.
    out.push_back(v);
    return true;
  });
}

PyObject* anchored_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The order of the names fixes the indices into `a` below. The last number is how many leading
  // parameters are required; the five after them may be left out.
  static const Params<10> params{"AnchoredReads()",
                                 {"bam_path", "ref_fasta", "offsets", "count_arm_bases", "motif_offset", "motif",
                                  "common_arm", "min_mapq", "min_orientation_votes", "orientation"},
                                 5};
  BoundArgs<10> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  AnchoringSettings s;
  // The chain stops at the first failure, so no later conversion runs with a Python exception
  // pending. An omitted `orientation` is a null a[9] and leaves the setting as it was built, while
  // a given None goes through to_optional.
  bool converted = convert("bam_path", [&] { return to_path(a[0], s.bam_path); }) &&
                   convert("ref_fasta", [&] { return to_path(a[1], s.ref_fasta); }) &&
                   convert("offsets", [&] { return to_offsets(a[2], s.offsets); }) &&
                   convert_given("count_arm_bases", a[3], s.count_arm_bases) &&
                   convert_given("motif_offset", a[4], s.motif_offset) && convert_given("motif", a[5], s.motif) &&
                   convert_given("common_arm", a[6], s.common_arm) && convert_given("min_mapq", a[7], s.min_mapq) &&
                   convert_given("min_orientation_votes", a[8], s.min_orientation_votes) &&
                   (!a[9] || convert("orientation", [&] { return to_optional(a[9], s.orientation); }));
  if (!converted) return nullptr;

  // The lock stays held: the scan's parallel work runs on the worker pool
  // and the decompression threads while this thread waits.
  auto built = build_anchored_reads(std::move(s));
  // A failed scan comes back as a value, not as a C++ exception, and is turned into the Python
  // exception here, before any object exists.
  if (!built) return file_error_to_pyerr(built.error());

  // The new object has neither an attachment nor a level table, so extract raises until index_pod5
  // has been called.
  return AnchoredReadsShell::wrap(type, AnchoredState{std::move(*built), std::nullopt, nullptr});
}

// Runs `body(set)` with shared use of the object.
template <class F>
PyObject* with_set(PyObject* self, F&& body) {
  // The body is handed the read set alone, so a getter built on this cannot depend on the
  // attachment or the level table, which may be unset.
  return AnchoredReadsShell::with_shared(self, [&](AnchoredState& o) { return body(o.set); });
}

PyObject* get_orientation(PyObject* self, void*) {
  return with_set(self, [](const AnchoredReadSet& s) {
    // Gives the orientation the set was built with, in the same two words the constructor takes,
    // so the value can be passed back to it.
    return PyUnicode_FromString(s.reversed ? "reversed" : "time");
  });
}

PyObject* get_read_ids(PyObject* self, void*) {
  return with_set(self, [](const AnchoredReadSet& s) {
    // Builds a new list with one str per read on each access, in the order of `reads`. Callers
    // that need the ids repeatedly should keep the list.
    return list_of(s.reads, [](const std::unique_ptr<AnchoredRead>& read) { return str_from(read->read_id); });
  });
}

PyObject* get_n_anchored(PyObject* self, void*) {
  // Reads the size of the vector directly, which avoids making the strings that len(read_ids)
  // would need.
  return with_set(self, [](const AnchoredReadSet& s) { return PyLong_FromSize_t(s.reads.size()); });
}

PyObject* get_records_scanned(PyObject* self, void*) {
  return with_set(self,
                     [](const AnchoredReadSet& s) { return PyLong_FromUnsignedLongLong(s.records_scanned); });
}

PyObject* get_skips(PyObject* self, void*) {
  return with_set(self, [](const AnchoredReadSet& s) -> PyObject* {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    // The index doubles as the SkipReason value, so the counters must stay in the order of that
    // enum. Two reasons with the same name would overwrite each other in the dict.
    for (size_t r = 0; r < s.skips.size(); ++r) {
      // Reasons that dropped nothing get no key: counts of 5, 0 and 2 give a dict of two entries,
      // and a missing key means zero.
      if (s.skips[r] == 0) continue;
      // PyDict_SetItemString takes a reference of its own, so this one must still be dropped,
      // which Ref does. On failure the Ref of the dict drops the partly filled dict as well.
      Ref count = Ref::steal(PyLong_FromUnsignedLongLong(s.skips[r]));
      if (!count ||
          PyDict_SetItemString(dict.get(), skip_reason_name(static_cast<SkipReason>(r)), count.get()) < 0)
        return nullptr;
    }
    return dict.release();
  });
}

PyObject* get_orientation_votes(PyObject* self, void*) {
  return with_set(self, [](const AnchoredReadSet& s) {
    // The format K reads an unsigned long long from the variable arguments, where nothing converts
    // the type, so both casts must stay whatever type the counters have.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(s.votes.time),
                         static_cast<unsigned long long>(s.votes.reversed));
  });
}

// The flags must match the function's signature: METH_NOARGS passes two arguments, METH_VARARGS
// with METH_KEYWORDS three. A docstring that starts with `name($self, ...)`, then `--` and a blank
// line, gives CPython the signature for inspect and help. The null entry ends the table.
PyMethodDef anchored_methods[] = {
    {"coords", MF_NOARGS(anchored_coords), METH_NOARGS,
     "coords($self)\n--\n\n"
     "Per-read junction coordinates, WITHOUT touching POD5.\n\n"
     "Returns a dict of numpy arrays, one entry per anchored read in the\n"
     "order of `read_ids`, ready for `np.savez(path, **reads.coords())`:\n"
     "`read_id` (uint8, 36 bytes per read), `anchor_source`, `mask_source`\n"
     "(uint8), `junction_sig`, `common_start_sig`, `cca_a_sig`,\n"
     "`junction_dwell`, `cca_a_dwell` (int64) and `arm_resolved_depth`\n"
     "(int32).\n\n"
     "`read_id` is one flat ASCII buffer; `coords()[\"read_id\"].view(\"S36\")`\n"
     "gives the ids as byte strings. Millions of Python strings would cost\n"
     "gigabytes of objects.\n\n"
     "`anchor_source` and `mask_source` are indices into `ANCHOR_SOURCES` and\n"
     "`MASK_SOURCES`, so a saved npz stays interpretable when loaded again.\n\n"
     "Use it to see which reads a change of the anchor rule moves before\n"
     "pulling any signal."},
    {"index_pod5", MF_VARARGS(anchored_index_pod5), METH_VARARGS | METH_KEYWORDS,
     "index_pod5($self, paths)\n--\n\n"
     "Index POD5 files, keeping only reads this scan anchored.\n\n"
     "`paths` may name `.pod5` files or directories of them, since a run is\n"
     "usually split across many files. Returns the number of anchored reads\n"
     "found."},
    {"storage_order", MF_VARARGS(anchored_storage_order), METH_VARARGS | METH_KEYWORDS,
     "storage_order($self, read_ids)\n--\n\n"
     "Reorder `read_ids` into POD5 storage order.\n\n"
     "Batches cut from the reordered list read each POD5 file's signal front\n"
     "to back, once, instead of once per batch. Select randomly, then order\n"
     "by storage, then batch.\n\n"
     "Ids with no signal are dropped, since they cannot be extracted."},
    {"load_kmer_table", MF_VARARGS(anchored_load_kmer_table), METH_VARARGS | METH_KEYWORDS,
     "load_kmer_table($self, path, center_idx=None)\n--\n\n"
     "Load the k-mer level table the `resid` statistic is defined against.\n\n"
     "Returns the table's `k`. `center_idx` is the position within the k-mer\n"
     "the level belongs to, `k / 2` by default. This differs from the\n"
     "empirically dominant base that `KmerTable.extract_levels` centres on,\n"
     "which is why the override exists."},
    {"extract", MF_VARARGS(anchored_extract), METH_VARARGS | METH_KEYWORDS,
     "extract($self, read_ids, left, right, base_justify=\"start\")\n--\n\n"
     "Extract windows and per-offset features for a batch of reads.\n\n"
     "Returns a dict of columns, one row per surviving read in the order of\n"
     "`read_ids`. `X` (n, left + right) holds each read's calibrated signal\n"
     "(pA) around its junction anchor: `left` samples before the anchor\n"
     "sample and `right` from it on, NaN outside the signal and before the\n"
     "common-arm start. `F` (n, 4 x offsets) holds, per offset, the dwell,\n"
     "mean, std and resid over that offset's base of the signal normalised\n"
     "as `mad_normalize` normalises it, except that a read whose MAD is at\n"
     "most 0.001 pA is only centred; resid needs `load_kmer_table`.\n\n"
     "A read is dropped when it is not anchored or not in the indexed POD5\n"
     "files, when its signal cannot be read or does not hold `ns` samples,\n"
     "or when its window has fewer than `right` samples of signal."},
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the setter, so assigning to these attributes raises
// AttributeError. The null name ends the table.
PyGetSetDef anchored_getset[] = {
    {"orientation", MF_GETTER(get_orientation), nullptr, "`\"time\"` or `\"reversed\"`.", nullptr},
    {"read_ids", MF_GETTER(get_read_ids), nullptr, "Anchored read ids, deduplicated (best mapq wins) and sorted.",
     nullptr},
    {"n_anchored", MF_GETTER(get_n_anchored), nullptr, nullptr, nullptr},
    {"records_scanned", MF_GETTER(get_records_scanned), nullptr, "Total BAM records read, before any filtering.",
     nullptr},
    {"skips", MF_GETTER(get_skips), nullptr,
     "Why records were dropped, keyed by reason.\n\n"
     "The corpus builder's retention audit compares these run to run: a\n"
     "rejection rate that differs by class is a label-correlated filter,\n"
     "which is how two separate bugs got into this pipeline.",
     nullptr},
    {"orientation_votes", MF_GETTER(get_orientation_votes), nullptr,
     "Move-table frame votes as `(time, reversed)`.", nullptr},
    {"read_ids_with_signal", MF_GETTER(anchored_read_ids_with_signal), nullptr,
     "Read ids that anchored **and** have signal, in sorted order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The defaults in this signature are text for help() alone. The values in force for omitted
// arguments come from AnchoringSettings, so a change there has to be repeated here.
const char anchored_doc[] =
    "AnchoredReads(bam_path, ref_fasta, offsets, count_arm_bases, motif_offset, motif=\"CCAGGC\", "
    "common_arm=\"GGCTTCTTCTTGCTCTT\", min_mapq=1, min_orientation_votes=50, orientation=None)\n--\n\n"
    "A scanned BAM, ready to extract windows and statistics in parallel.\n\n"
    "orientation : {\"time\", \"reversed\"} or None, optional\n"
    "    Whether the move tables run in signal-time order (\"time\") or against\n"
    "    it (\"reversed\"). None (the default) settles it by a vote over the\n"
    "    anchored reads, which raises ValueError when fewer than\n"
    "    `min_orientation_votes` reads vote or the vote is ambiguous; give it\n"
    "    for small batches. Either way `orientation_votes` reports the vote.\n"
    "min_orientation_votes : int, optional\n"
    "    Reads that must vote before the orientation is settled by the vote\n"
    "    (default 50); not used when `orientation` is given.";

// Slot values are plain void pointers, hence the casts, including the one that takes const off the
// docstring. The zero slot ends the list.
PyType_Slot anchored_slots[] = {
    {Py_tp_new, MF_SLOT_NEW(anchored_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&AnchoredReadsShell::dealloc)},
    {Py_tp_methods, anchored_methods},
    {Py_tp_getset, anchored_getset},
    {Py_tp_doc, const_cast<char*>(anchored_doc)},
    {0, nullptr},
};

// CPython splits the name at its last dot: `marrowfin` becomes __module__ and `AnchoredReads` the
// type's name.
PyType_Spec anchored_spec =
    AnchoredReadsShell::type_spec("marrowfin.AnchoredReads", Py_TPFLAGS_DEFAULT, anchored_slots);

}  // namespace

PyTypeObject* anchored_reads_type() { return AnchoredReadsShell::type(anchored_spec); }

}  // namespace marrowfin::py
