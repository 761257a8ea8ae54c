// The Python AnchoredReads class: a scanned BAM with its anchored reads.
#pragma once

#include <memory>
#include <optional>

#include "core/classify/anchored_reads.hpp"
#include "core/classify/extract.hpp"
#include "core/classify/pod5_attachment.hpp"
#include "python/kit/python.hpp"
#include "python/kit/shell.hpp"

namespace marrowfin::py {

// The value of a Python AnchoredReads.
struct AnchoredState {
  AnchoredReadSet set;
  std::optional<Pod5Attachment> attachment;  // set by index_pod5
  std::unique_ptr<KmerLevelMap> kmers;       // set by load_kmer_table
};

using AnchoredReadsShell = Shell<AnchoredState>;

PyTypeObject* anchored_reads_type();

// The per-read coordinates method (coords.cpp).
PyObject* anchored_coords(PyObject* self, PyObject*);

// The POD5 attachment (pod5.cpp).
PyObject* anchored_index_pod5(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* anchored_storage_order(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* anchored_read_ids_with_signal(PyObject* self, void*);
// The k-mer level table (kmer.cpp) and the extraction (extract.cpp).
PyObject* anchored_load_kmer_table(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* anchored_extract(PyObject* self, PyObject* args, PyObject* kwargs);

// TypeError "a str cannot be taken as a list of items" when `o` is a str
// given for a list.
bool refuse_single_str(PyObject* o);
// TypeError "read ids must be str, not {type}" unless `item` (an element of
// a list of read ids) is a str.
bool check_str_item(PyObject* item);
// ValueError "call index_pod5 first".
PyObject* no_attachment();

}  // namespace marrowfin::py
