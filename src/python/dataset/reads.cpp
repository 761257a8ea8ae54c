/*
 * Gathers read ids or read records from every file of a dataset and hands them to Python. Results
 * collect in a C++ vector first and become a Python list only once every file has succeeded, so an
 * error part way through yields an exception and no partial list.
 */
#include "python/dataset/reads.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "core/pod5/reader/reads_batches.hpp"
#include "python/dataset/object.hpp"
#include "python/kit/convert.hpp"
#include "python/reader/args.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {

bool dataset_collect_reads(const Dataset& dataset, const std::optional<std::vector<std::string>>& selection,
                           bool missing_ok, std::vector<ReadData>& out) {
  // Only an absent selection means every read; a present but empty one goes through the id lookup
  // with an empty set. `missing_ok` plays no part here.
  if (!selection) {
    auto appended = dataset.append_all_reads(out);
    if (!appended) {
      pod5_error_to_pyerr(appended.error());
      return false;
    }
    return true;
  }
  // As a set, an id requested twice counts once, also in the error's numbers.
  std::unordered_set<ReadId> ids;
  if (!parse_selection(*selection, ids)) return false;
  if (auto appended = dataset.append_reads_with_ids(ids, out); !appended) {
    pod5_error_to_pyerr(appended.error());
    return false;
  }
  if (!missing_ok) {
    // Counts distinct ids, not records, since several files may hold the same id. With A and B
    // requested and A in two files, `out` has 2 records but `found` has 1, so 1 of 2 is reported
    // missing. `out` must come in empty, or earlier records would be counted too.
    std::unordered_set<ReadId> found;
    for (const ReadData& r : out) found.insert(r.read_id);
    if (found.size() != ids.size()) {
      raise(PyExc_KeyError,
            fmt::format("{} of {} requested read id(s) not found in dataset (pass missing_ok=True to ignore)",
                        ids.size() - found.size(), ids.size()));
      return false;
    }
  }
  return true;
}

PyObject* dataset_reader_read_ids(PyObject* self, PyObject*) {
  return with_dataset(self, [](const Dataset& ds) -> PyObject* {
    std::vector<ReadId> all;
    for (const DatasetFile& f : ds.files()) {
      auto ids = read_ids(*f.reader);
      if (!ids) return pod5_error_to_pyerr(in_dataset_file(ids.error(), f.path));
      all.insert(all.end(), ids->begin(), ids->end());
    }
    return read_id_list(all);
  });
}

PyObject* dataset_reader_reads(PyObject* self, PyObject* args, PyObject* kwargs) {
  BoundArgs<2> a;
  std::optional<std::vector<std::string>> selection;
  bool missing_ok;
  if (!parse_selection_args(args, kwargs, "reads()", a, selection, missing_ok)) return nullptr;
  return with_dataset(self, [&](const Dataset& ds) -> PyObject* {
    std::vector<ReadData> records;
    if (!dataset_collect_reads(ds, selection, missing_ok, records)) return nullptr;
    return read_data_list_to_py(std::move(records));
  });
}

}  // namespace marrowfin::py
