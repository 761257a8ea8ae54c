/*
 * Makes RunInfo records available to Python as read-only objects. The class constructor and
 * create_run_info take the same twenty arguments and share one path: run_info_from_args binds
 * them, sets defaults and converts them into a C++ record, which is then moved into a shell
 * object. The getters and the repr read that record in place. C++ code comes in through
 * new_run_info_object for one record, or run_info_list_to_py for copies of several. Argument
 * positions tie the tables together, so the name list, the signature text and the conversions must
 * keep the same order.
 */
#include "python/records/run_info.hpp"

#include <array>

#include <fmt/format.h>

#include "python/kit/args.hpp"
#include "python/kit/convert.hpp"
#include "python/kit/entry.hpp"
#include "python/kit/shell.hpp"

namespace marrowfin::py {
namespace {

using RunInfoShell = Shell<RunInfo, Sharing::Frozen>;

// The text signature shared by the class and the function, with its "--" line.
#define MF_RUN_INFO_SIGNATURE                                                                      \
  "(acquisition_id, acquisition_start_time=0, adc_max=2047, adc_min=-2048, experiment_name=\"\", " \
  "flow_cell_id=\"\", flow_cell_product_code=\"\", protocol_name=\"\", protocol_run_id=\"\", "     \
  "protocol_start_time=0, sample_id=\"\", sample_rate=4000, sequencing_kit=\"\", "                 \
  "sequencer_position=\"\", sequencer_position_type=\"\", software=\"\", system_name=\"\", "       \
  "system_type=\"\", context_tags=None, tracking_id=None)\n--\n\n"

// CPython takes the leading "RunInfo(...)" up to the "--" line as the text signature and shows the
// rest as the doc. The name has to equal the last part of the type's name, or the signature is not
// recognised.
constexpr const char kClassDoc[] =
    "RunInfo" MF_RUN_INFO_SIGNATURE "Run information metadata from a POD5 file.";

constexpr const char kFunctionDoc[] = "create_run_info" MF_RUN_INFO_SIGNATURE
                                      "Construct a RunInfo from keyword arguments (Python-constructable).\n"
                                      "\n"
                                      "This allows creating new RunInfo objects for use with the Writer.";

#undef MF_RUN_INFO_SIGNATURE

// The position in this list is the argument's index in run_info_from_args. Swapping two names of
// the same field type would still compile and would fill the wrong fields.
constexpr std::array<const char*, 20> kNames = {
    "acquisition_id",
    "acquisition_start_time",
    "adc_max",
    "adc_min",
    "experiment_name",
    "flow_cell_id",
    "flow_cell_product_code",
    "protocol_name",
    "protocol_run_id",
    "protocol_start_time",
    "sample_id",
    "sample_rate",
    "sequencing_kit",
    "sequencer_position",
    "sequencer_position_type",
    "software",
    "system_name",
    "system_type",
    "context_tags",
    "tracking_id",
};

// The two differ in the function name alone. The 1 matches the signature, where acquisition_id is
// the one parameter without a default.
const Params<20> kClassParams = {"RunInfo()", kNames, 1};
const Params<20> kFunctionParams = {"create_run_info()", kNames, 1};

// Binds into `a` and converts the arguments shared by the constructor and
// create_run_info; false with the Python error set.
bool run_info_from_args(const Params<20>& params, PyObject* args, PyObject* kwargs, BoundArgs<20>& a, RunInfo& r) {
  if (!params.bind(args, kwargs, a)) return false;
  r = RunInfo{};
  // These three defaults repeat the ones in the signature text, so change both together. They are
  // set before the conversions because an argument that is not given leaves its field as it stands
  // here.
  r.adc_max = 2047;
  r.adc_min = -2048;
  r.sample_rate = 4000;
  auto given = [&](size_t i, auto& field) { return convert_given(kNames[i], a[i], field); };
  // The chain stops at the first argument that fails, with its error set, and `r` is then half
  // filled: callers drop it. Index 11, for example, takes the name "sample_rate" and the value
  // a[11].
  return given(0, r.acquisition_id) && given(1, r.acquisition_start_time) && given(2, r.adc_max) &&
         given(3, r.adc_min) && given(4, r.experiment_name) && given(5, r.flow_cell_id) &&
         given(6, r.flow_cell_product_code) && given(7, r.protocol_name) && given(8, r.protocol_run_id) &&
         given(9, r.protocol_start_time) && given(10, r.sample_id) && given(11, r.sample_rate) &&
         given(12, r.sequencing_kit) && given(13, r.sequencer_position) &&
         given(14, r.sequencer_position_type) && given(15, r.software) && given(16, r.system_name) &&
         given(17, r.system_type) && given(18, r.context_tags) && given(19, r.tracking_id);
}

// All the work is done in tp_new, and kSlots has no tp_init, so a second call of __init__ has no
// code here that could rewrite the record.
PyObject* run_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArgs<20> a;
  RunInfo r;
  if (!run_info_from_args(kClassParams, args, kwargs, a, r)) return nullptr;
  return RunInfoShell::wrap(type, std::move(r));
}

PyObject* create_run_info(PyObject*, PyObject* args, PyObject* kwargs) {
  BoundArgs<20> a;
  RunInfo r;
  if (!run_info_from_args(kFunctionParams, args, kwargs, a, r)) return nullptr;
  return new_run_info_object(std::move(r));
}

// For slots, where Python has already matched `self` to the class. An object of unknown type goes
// through run_info_of, which can answer nullptr.
const RunInfo& record_of(PyObject* self) { return RunInfoShell::value(self); }

// Gives, for example, "RunInfo a1 (flow_cell:F1, sample:s1, rate:4000Hz)".
PyObject* run_info_repr(PyObject* self) {
  const RunInfo& r = record_of(self);
  return str_from(fmt::format("RunInfo {} (flow_cell:{}, sample:{}, rate:{}Hz)", r.acquisition_id,
                              r.flow_cell_id, r.sample_id, r.sample_rate));
}

#define MF_FIELD(name) MF_FIELD_GETTER(RunInfoShell, RunInfo, name)

// A new field needs an entry here, in kNames, in the signature text and in run_info_from_args, and
// the size 20 raised wherever it appears. CPython reads the table up to the null entry.
PyGetSetDef kGetSet[] = {
    MF_FIELD(acquisition_id),
    MF_FIELD(acquisition_start_time),
    MF_FIELD(adc_max),
    MF_FIELD(adc_min),
    MF_FIELD(experiment_name),
    MF_FIELD(flow_cell_id),
    MF_FIELD(flow_cell_product_code),
    MF_FIELD(protocol_name),
    MF_FIELD(protocol_run_id),
    MF_FIELD(protocol_start_time),
    MF_FIELD(sample_id),
    MF_FIELD(sample_rate),
    MF_FIELD(sequencing_kit),
    MF_FIELD(sequencer_position),
    MF_FIELD(sequencer_position_type),
    MF_FIELD(software),
    MF_FIELD(system_name),
    MF_FIELD(system_type),
    MF_FIELD(context_tags),
    MF_FIELD(tracking_id),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef MF_FIELD

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, MF_SLOT_NEW(run_info_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&RunInfoShell::dealloc)},
    {Py_tp_repr, MF_SLOT_UNARY(run_info_repr)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The flags leave out Py_TPFLAGS_BASETYPE, the flag that lets Python code subclass a type.
PyType_Spec kSpec = RunInfoShell::type_spec("marrowfin.RunInfo", Py_TPFLAGS_DEFAULT, kSlots);

PyMethodDef kCreateRunInfo = {"create_run_info", MF_VARARGS(create_run_info), METH_VARARGS | METH_KEYWORDS,
                              kFunctionDoc};

}  // namespace

PyTypeObject* run_info_type() { return RunInfoShell::type(kSpec); }

// The table entry is static because CPython keeps a pointer to it for as long as the function
// object lives.
PyMethodDef* create_run_info_def() { return &kCreateRunInfo; }

PyObject* new_run_info_object(RunInfo&& record) {
  RunInfo owned(std::move(record));  // released here if no object can hold it
  return RunInfoShell::wrap(run_info_type(), std::move(owned));
}

// Each clone is a temporary that new_run_info_object can take over, so the caller's records stay
// intact and the Python objects may outlive them.
PyObject* run_info_list_to_py(const std::vector<RunInfo>& records) {
  return list_of(records, [](const RunInfo& r) { return new_run_info_object(r.clone()); });
}

const RunInfo* run_info_of(PyObject* o) { return RunInfoShell::value_of(o); }

}  // namespace marrowfin::py
