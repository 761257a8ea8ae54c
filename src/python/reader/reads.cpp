/*
 * Builds Python results from the read records and read ids of an open file. Arguments are
 * converted to C++ values first, and with_reader is entered after that to reach the file. Record
 * lists go through collect_read_lists, which either reads everything or looks ids up in the index,
 * while a single read is looked up directly. File errors become Python exceptions where they are
 * seen, and the null or false then travels up.
 */
#include "python/reader/reads.hpp"

#include <fmt/format.h>

#include "core/pod5/reader/read_index.hpp"
#include "core/pod5/reader/reads_batches.hpp"
#include "python/kit/convert.hpp"
#include "python/reader/args.hpp"
#include "python/reader/object.hpp"
#include "python/records/read_data.hpp"

namespace marrowfin::py {
namespace {

PyObject* reads_result(const FileReader& file, const std::optional<SelectionIds>& selection,
                       bool missing_ok) {
  std::vector<std::vector<ReadData>> records;
  if (!collect_read_lists(file, selection, missing_ok, records)) return nullptr;
  return read_data_list_to_py(std::move(records));
}

}  // namespace

bool collect_read_lists(const FileReader& file, const std::optional<SelectionIds>& selection, bool missing_ok,
                        std::vector<std::vector<ReadData>>& out) {
  // The path without a selection appends, so old contents must go first. It also leaves out empty
  // whenever this returns false.
  out.clear();
  // Only an absent selection means every read. One that is present but empty goes on to the index
  // path, where 0 found matches 0 asked for and no KeyError is raised.
  if (!selection) {
    auto records = all_reads(file, RecordRoute::Bound);
    if (!records) {
      pod5_error_to_pyerr(records.error());
      return false;
    }
    out.push_back(std::move(*records));
    return true;
  }
  std::vector<ReadId> ids;
  if (!selection_set(*selection, ids)) return false;
  auto lists = get_reads_indexed_by_batch(file, ids);
  if (!lists) {
    pod5_error_to_pyerr(lists.error());
    return false;
  }
  size_t found = 0;
  for (const auto& list : *lists) found += list.size();
  // Counts are compared, not ids, so this relies on each entry of ids giving at most one record.
  // With 5 ids and 3 records found, the message says 2 of 5.
  if (!missing_ok && found != ids.size()) {
    raise(PyExc_KeyError,
          fmt::format("{} of {} requested read id(s) not found (pass missing_ok=True to ignore)",
                      ids.size() - found, ids.size()));
    return false;
  }
  out = std::move(*lists);
  return true;
}

bool collect_reads(const FileReader& file, const std::optional<SelectionIds>& selection, bool missing_ok,
                   std::vector<ReadData>& out) {
  std::vector<std::vector<ReadData>> lists;
  if (!collect_read_lists(file, selection, missing_ok, lists)) return false;
  // Assigned only on success: after a failure the caller's old contents remain, unlike in
  // collect_read_lists.
  out = flatten_records(std::move(lists));
  return true;
}

PyObject* reader_read_ids(PyObject* self, PyObject*) {
  return with_reader(self, [](ReaderState& r) -> PyObject* {
    // The texts are made straight from the read-id columns, which are kept
    // as they are: a copy of every id first would cost a second buffer as
    // large as the column, fresh memory for a large file.
    std::vector<std::shared_ptr<arrow::FixedSizeBinaryArray>> columns;
    size_t total = 0;
    auto keep = [&](uint64_t, const arrow::FixedSizeBinaryArray& ids) -> Status {
      columns.push_back(std::make_shared<arrow::FixedSizeBinaryArray>(ids.data()));
      total += static_cast<size_t>(ids.length());
      return ok();
    };
    Status walked = for_each_read_id_batch(*r.file, keep);
    if (!walked) return pod5_error_to_pyerr(walked.error());
    // The slots start empty, and total counts the same rows the loops visit, so each is filled
    // once. With columns of 1000 and 500 rows, the second column starts at index 1000.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(total)));
    if (!list) return nullptr;
    Py_ssize_t i = 0;
    for (const auto& ids : columns) {
      for (int64_t row = 0; row < ids->length(); ++row) {
        PyObject* text = str_from(ReadId::from_bytes(ids->GetValue(row)));
        if (!text) return nullptr;
        // PyList_SetItem takes over the reference to text, so it must not be released here.
        PyList_SetItem(list.get(), i++, text);
      }
    }
    // The ids were read from the mapping after the walk's own check.
    if (Status unchanged = r.file->unchanged(); !unchanged) return pod5_error_to_pyerr(unchanged.error());
    return list.release();
  });
}

PyObject* reader_reads(PyObject* self, PyObject* args, PyObject* kwargs) {
  BoundArgs<2> a;
  std::optional<SelectionIds> selection;
  bool missing_ok;
  if (!parse_selection_args(args, kwargs, "reads()", a, selection, missing_ok)) return nullptr;
  return with_reader(self, [&](ReaderState& r) { return reads_result(*r.file, selection, missing_ok); });
}

PyObject* reader_get_reads(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<2> params{"get_reads()", {"read_ids", "missing_ok"}, 1};
  BoundArgs<2> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::optional<SelectionIds> selection;
  bool missing_ok = false;
  bool ok = convert("read_ids", [&] {
    // None is refused before the conversion, because an empty optional would make
    // collect_read_lists return every read.
    if (a[0] == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'NoneType' object is not an instance of 'Sequence'");
      return false;
    }
    return to_optional_selection_ids(a[0], selection);
  });
  if (!ok) return nullptr;
  if (a[1] && !convert("missing_ok", [&] { return to_bool(a[1], missing_ok); })) return nullptr;
  return with_reader(self, [&](ReaderState& r) { return reads_result(*r.file, selection, missing_ok); });
}

PyObject* reader_get_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"get_read()", {"read_id"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  std::string text;
  if (!convert("read_id", [&] { return to_str(a[0], text); })) return nullptr;
  return with_reader(self, [&](ReaderState& r) -> PyObject* {
    // The inner lambda gives MF_TRY_ASSIGN a Result to return into, so a malformed id and a failed
    // lookup both reach the one error check below.
    auto found = [&]() -> Result<ReadData> {
      MF_TRY_ASSIGN(ReadId id, parse_read_id(text));
      return get_read_indexed(*r.file, id);
    }();
    if (!found) return pod5_error_to_pyerr(found.error());
    return new_read_data_object(std::move(*found));
  });
}

}  // namespace marrowfin::py
