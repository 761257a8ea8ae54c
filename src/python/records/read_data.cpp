/*
 * Defines the Python ReadData type, which wraps one C++ record and exposes its fields as
 * attributes without setters, and the conversions between records and Python objects used
 * elsewhere. Records enter either through the constructor, which converts and validates Python
 * arguments, or by being moved in from C++ singly or in lists. In the other direction, callers
 * borrow pointers to the wrapped records, which stay valid only while their Python objects live.
 * Equality and hashing both depend on the read id alone, so they agree with each other.
 */
#include "python/records/read_data.hpp"

#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/pod5/calibration.hpp"
#include "core/util/siphash.hpp"
#include "python/kit/args.hpp"
#include "python/kit/array_arg.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/errors.hpp"
#include "python/kit/numpy.hpp"
#include "python/kit/ref.hpp"
#include "python/kit/shell.hpp"

namespace marrowfin::py {
namespace {

using ReadDataShell = Shell<ReadData, Sharing::Frozen>;

// The first line up to the "--" marker is in the form CPython parses into the type's text
// signature; the rest becomes the visible doc.
constexpr const char kDoc[] =
    "ReadData(read_id, read_number=0, start_sample=0, channel=0, well=0, pore_type=\"not_set\", "
    "calibration_offset=0.0, calibration_scale=1.0, median_before=0.0, end_reason=\"unknown\", "
    "end_reason_forced=False, run_info_index=0, num_minknow_events=0, tracked_scaling_scale=math.nan, "
    "tracked_scaling_shift=math.nan, predicted_scaling_scale=math.nan, predicted_scaling_shift=math.nan, "
    "num_reads_since_mux_change=0, time_since_mux_change=0.0, num_samples=0, open_pore_level=math.nan, "
    "expected_open_pore_level=math.nan, selected_read_level=math.nan, signal_rows=None)\n"
    "--\n"
    "\n"
    "A single read's metadata from a POD5 file.";

// Positions here are the indexes passed to given() in read_data_new, so a parameter inserted or
// moved here must be renumbered there too.
const Params<24> kParams = {
    "ReadData()",
    {"read_id",
     "read_number",
     "start_sample",
     "channel",
     "well",
     "pore_type",
     "calibration_offset",
     "calibration_scale",
     "median_before",
     "end_reason",
     "end_reason_forced",
     "run_info_index",
     "num_minknow_events",
     "tracked_scaling_scale",
     "tracked_scaling_shift",
     "predicted_scaling_scale",
     "predicted_scaling_shift",
     "num_reads_since_mux_change",
     "time_since_mux_change",
     "num_samples",
     "open_pore_level",
     "expected_open_pore_level",
     "selected_read_level",
     "signal_rows"},
    1,
};

const ReadData& record_of(PyObject* self) { return ReadDataShell::value(self); }

PyObject* read_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs<24> a;
  if (!kParams.bind(args, kwargs, a)) return nullptr;

  // Convert in parameter order; the first failure ends the call.
  ReadData r;
  // The id, pore type and end reason arrive as text and need further work before they fit the
  // record, so they are converted into locals that already hold their defaults.
  std::string id_text;
  std::string pore_type = "not_set";
  std::string end_reason = "unknown";
  // Pairs each argument with its parameter name, so that a conversion failure can be tied to the
  // right parameter.
  auto given = [&](size_t i, auto& field) { return convert_given(kParams.names[i], a[i], field); };
  bool converted =
      given(0, id_text) && given(1, r.read_number) && given(2, r.start_sample) && given(3, r.channel) &&
      given(4, r.well) && given(5, pore_type) && given(6, r.calibration_offset) &&
      given(7, r.calibration_scale) && given(8, r.median_before) && given(9, end_reason) &&
      given(10, r.end_reason_forced) && given(11, r.run_info_index) && given(12, r.num_minknow_events) &&
      given(13, r.tracked_scaling_scale) && given(14, r.tracked_scaling_shift) &&
      given(15, r.predicted_scaling_scale) && given(16, r.predicted_scaling_shift) &&
      given(17, r.num_reads_since_mux_change) && given(18, r.time_since_mux_change) &&
      given(19, r.num_samples) && given(20, r.open_pore_level) && given(21, r.expected_open_pore_level) &&
      given(22, r.selected_read_level) && given(23, r.signal_rows);
  if (!converted) return nullptr;

  // The text is validated only after every argument has converted, so a wrong type in a later
  // argument is reported ahead of a malformed id.
  auto id = parse_read_id(id_text);
  if (!id) return pod5_error_to_pyerr(id.error());
  r.read_id = *id;
  auto code = parse_end_reason(end_reason);
  // parse_end_reason has already raised the ValueError, unlike the id parser above, whose error
  // value still has to be turned into an exception.
  if (!code) return nullptr;
  r.end_reason = *code;
  r.pore_type = std::make_shared<const std::string>(std::move(pore_type));
  return ReadDataShell::wrap(type, std::move(r));
}

Py_hash_t read_data_hash(PyObject* self) {
  // SipHash-1-3 with zero keys over the id as a length-prefixed byte string,
  // so equal ids hash alike in every process.
  uint8_t bytes[24];
  // The first eight bytes hold the length 16 as a little-endian 64-bit number: 16 followed by
  // seven zeros. The id's 16 bytes fill the rest of the 24.
  for (int i = 0; i < 8; ++i) bytes[i] = i == 0 ? 16 : 0;
  std::memcpy(bytes + 8, record_of(self).read_id.bytes.data(), 16);
  uint64_t h = siphash13(0, 0, bytes, sizeof bytes);
  constexpr uint64_t kMinusTwo = ~uint64_t{1};  // -1 is the error value of a hash
  // Only the all-ones value is above the limit. It would become -1 after the cast, so it is
  // lowered by one and returned as -2.
  if (h > kMinusTwo) h = kMinusTwo;
  return static_cast<Py_hash_t>(h);
}

// Equality looks at the read id and ignores the other fields, so two records with the same id but
// different channels are equal. Ordering operators get NotImplemented, which Python turns into a
// TypeError if the other operand does not handle them either.
PyObject* read_data_richcompare(PyObject* self, PyObject* other, int op) {
  const ReadData* a = read_data_of(self);
  if (a && op == Py_EQ) {
    const ReadData* b = read_data_of(other);
    if (!b) Py_RETURN_NOTIMPLEMENTED;
    return PyBool_FromLong(a->read_id == b->read_id);
  }
  if (a && op == Py_NE) {
    // Through the full protocol, so the reflected operand and the identity
    // fallback decide for objects of other classes.
    Ref equal = Ref::steal(PyObject_RichCompare(self, other, Py_EQ));
    if (!equal) return nullptr;
    // A reflected comparison may return an object that is not a bool, and testing its truth can
    // itself raise, hence the negative case.
    int truth = PyObject_IsTrue(equal.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
  }
  Py_RETURN_NOTIMPLEMENTED;
}

PyObject* read_data_repr(PyObject* self) { return str_from(describe_read(record_of(self))); }

PyObject* get_read_id(PyObject* self, void*) {
  // Exactly the 36 characters of the id's text form, with no terminator; the length is passed
  // explicitly below.
  char text[36];
  record_of(self).read_id.write_text(text);
  return PyUnicode_FromStringAndSize(text, sizeof text);
}

PyObject* get_pore_type(PyObject* self, void*) { return str_from(record_of(self).pore_type_text()); }

PyObject* get_end_reason(PyObject* self, void*) {
  return str_from(end_reason_name(record_of(self).end_reason));
}

// Shorthand for fields exposed under their C++ member names. The id, pore type and end reason have
// getters of their own because they are stored in another form than the text Python sees.
#define MF_FIELD(name) MF_FIELD_GETTER(ReadDataShell, ReadData, name)

PyGetSetDef kGetSet[] = {
    {"read_id", MF_GETTER(get_read_id), nullptr, nullptr, nullptr},
    MF_FIELD(read_number),
    MF_FIELD(start_sample),
    MF_FIELD(channel),
    MF_FIELD(well),
    {"pore_type", MF_GETTER(get_pore_type), nullptr, nullptr, nullptr},
    MF_FIELD(calibration_offset),
    MF_FIELD(calibration_scale),
    MF_FIELD(median_before),
    {"end_reason", MF_GETTER(get_end_reason), nullptr, nullptr, nullptr},
    MF_FIELD(end_reason_forced),
    MF_FIELD(run_info_index),
    MF_FIELD(num_minknow_events),
    MF_FIELD(tracked_scaling_scale),
    MF_FIELD(tracked_scaling_shift),
    MF_FIELD(predicted_scaling_scale),
    MF_FIELD(predicted_scaling_shift),
    MF_FIELD(num_reads_since_mux_change),
    MF_FIELD(time_since_mux_change),
    MF_FIELD(num_samples),
    MF_FIELD(open_pore_level),
    MF_FIELD(expected_open_pore_level),
    MF_FIELD(selected_read_level),
    MF_FIELD(signal_rows),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef MF_FIELD

// Calibrates a caller's int16 array with this read's offset and scale.
PyObject* calibrate_signal_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"calibrate_signal_array()", {"signal_adc"}, 1};
  BoundArgs<1> a;
  if (!params.bind(args, kwargs, a)) return nullptr;
  ArrayArg array;
  if (!convert("signal_adc", [&] { return to_array<int16_t>(a[0], 1, array); })) return nullptr;
  const ReadData& r = record_of(self);
  // Empty input returns a new empty float32 array here, before the buffer check and without asking
  // for element pointers.
  if (array.size() == 0) return numpy_array_from_vector(std::vector<float>());
  if (!check_before_use("signal_adc", array)) return nullptr;
  const std::span<const int16_t> samples = array.elements<int16_t>();
  std::vector<float> out(samples.size());
  // Results go into a separate vector, so the caller's array is left unchanged. By the formula in
  // the method's doc, a sample of 100 with offset 10 and scale 0.5 gives 55.
  calibrate_samples(samples.data(), samples.size(), r.calibration_offset, r.calibration_scale, out.data());
  return numpy_array_from_vector(std::move(out));
}

PyMethodDef kMethods[] = {
    {"calibrate_signal_array", MF_VARARGS(calibrate_signal_array), METH_VARARGS | METH_KEYWORDS,
     "calibrate_signal_array($self, signal_adc)\n--\n\n"
     "Calibrate an int16 ADC signal array to picoamperes using this read's\n"
     "calibration, returning a float32 numpy array.\n\n"
     "pA = (ADC + calibration_offset) * calibration_scale"},
    {nullptr, nullptr, 0, nullptr},
};

// Hash and comparison have no ready-made slot macro here, so captureless lambdas, converted to
// plain function pointers by the unary plus, route them through guarded.
PyType_Slot kSlots[] = {
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, MF_SLOT_NEW(read_data_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&ReadDataShell::dealloc)},
    {Py_tp_hash, reinterpret_cast<void*>(+[](PyObject* s) -> Py_hash_t {
       return guarded<read_data_hash, Py_hash_t, PyObject*>(s);
     })},
    {Py_tp_richcompare, reinterpret_cast<void*>(+[](PyObject* s, PyObject* o, int op) -> PyObject* {
       return guarded<read_data_richcompare, PyObject*, PyObject*, PyObject*, int>(s, o, op);
     })},
    {Py_tp_repr, MF_SLOT_UNARY(read_data_repr)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

PyType_Spec kSpec = ReadDataShell::type_spec("marrowfin.ReadData", Py_TPFLAGS_DEFAULT, kSlots);

}  // namespace

PyTypeObject* read_data_type() { return ReadDataShell::type(kSpec); }

PyObject* new_read_data_object(ReadData&& record) {
  ReadData owned(std::move(record));  // released here if no object can hold it
  return ReadDataShell::wrap(read_data_type(), std::move(owned));
}

PyObject* read_data_list_to_py(std::vector<ReadData>&& records) {
  std::vector<std::vector<ReadData>> lists;
  // Moved in with push_back because a braced initialiser would copy the records.
  lists.push_back(std::move(records));
  return read_data_list_to_py(std::move(lists));
}

// Flattens several record lists into one Python list, keeping their order: lists of two and three
// records fill positions 0 to 1 and 2 to 4. The input is moved into a local first, so the records
// are freed on return even when a step fails.
PyObject* read_data_list_to_py(std::vector<std::vector<ReadData>>&& lists) {
  std::vector<std::vector<ReadData>> owned(std::move(lists));
  size_t total = 0;
  for (const auto& records : owned) total += records.size();
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!list) return nullptr;
  // The type is needed just for wrapping, so an empty input yields an empty list without looking
  // it up.
  PyTypeObject* type = total ? read_data_type() : nullptr;
  if (total && !type) return nullptr;
  Py_ssize_t i = 0;
  for (auto& records : owned) {
    for (ReadData& record : records) {
      PyObject* item = ReadDataShell::wrap(type, std::move(record));
      // The list takes over item. On failure the Ref drops the list together with the objects
      // already placed in it.
      if (!item || PyList_SetItem(list.get(), i++, item) < 0) return nullptr;
    }
    // Swapping with an empty temporary frees the storage at once, where clear() would keep the
    // capacity. Peak memory stays lower as the Python objects build up.
    std::vector<ReadData>().swap(records);  // each list is released once its records are taken
  }
  return list.release();
}

const ReadData* read_data_of(PyObject* o) { return ReadDataShell::value_of(o); }

// Borrows the record inside the object and takes no reference, so the caller must keep the object
// alive while using the pointer. On failure the pointer is null and a TypeError is set.
bool to_read_data(PyObject* o, const ReadData*& out) {
  out = read_data_of(o);
  if (out) return true;
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'ReadData'", type_name(o).c_str());
  return false;
}

// Gathers pointers to the records of a Python sequence in order. Exact lists take a fast path that
// leaves keep untouched; other sequences are iterated, with a reference kept for each item. A
// wrong item stops the walk, and the outputs then still hold the records gathered before it.
bool detail::collect_read_data(PyObject* o, std::vector<Ref>& keep, std::vector<const ReadData*>& out) {
  if (PyList_CheckExact(o)) {
    // Nothing here runs Python code that could change the list, so its items
    // live until the walk's caller has used them: no references are taken.
    // Records lie all over the heap; the ones a few places ahead are
    // fetched early.
    const Py_ssize_t n = PyList_Size(o);
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The bound keeps the look-ahead inside the list; past the end, PyList_GetItem would set an
      // IndexError.
      if (i + kListPrefetchAhead < n) __builtin_prefetch(PyList_GetItem(o, i + kListPrefetchAhead));
      const ReadData* r;
      if (!to_read_data(PyList_GetItem(o, i), r)) return false;
      out.push_back(r);
    }
    return true;
  }
  size_t hint = 0;
  if (!sequence_length_hint(o, sizeof(const ReadData*), hint)) return false;
  // The hint only sizes the vectors; the items actually iterated decide the final count.
  out.reserve(hint);
  keep.reserve(hint);
  return for_each_in_sequence(o, [&](PyObject* item) {
    const ReadData* r;
    if (!to_read_data(item, r)) return false;
    // Iteration may produce objects that nothing else owns, so without this reference the pointer
    // stored next could dangle once the walk moves on.
    keep.push_back(Ref::borrow(item));
    out.push_back(r);
    return true;
  });
}

// Tries the codes from 0 up to kEndReasonCount - 1 and compares names exactly, so case matters. An
// unknown name sets a ValueError and returns nullopt, which lets callers simply return.
std::optional<EndReason> parse_end_reason(std::string_view name) {
  for (int i = 0; i < kEndReasonCount; ++i) {
    auto code = static_cast<EndReason>(i);
    if (end_reason_name(code) == name) return code;
  }
  // Builds the accepted names as a quoted list, in code order, from the same name function the
  // search uses, so the message cannot drift from what is accepted.
  std::string valid = "[";
  for (int i = 0; i < kEndReasonCount; ++i) {
    if (i > 0) valid += ", ";
    valid += fmt::format("\"{}\"", end_reason_name(static_cast<EndReason>(i)));
  }
  valid += "]";
  raise(PyExc_ValueError, fmt::format("Invalid end_reason '{}'. Valid values: {}", name, valid));
  return std::nullopt;
}

// One-line summary that the Python repr returns. The sample count is the record's stored number,
// so no signal is read.
std::string describe_read(const ReadData& r) {
  return fmt::format("Read {} (ch:{}, well:{}, samples:{}, end:{})", r.read_id.to_string(), r.channel,
                     static_cast<unsigned>(r.well), r.num_samples, end_reason_name(r.end_reason));
}

}  // namespace marrowfin::py
