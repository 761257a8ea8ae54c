import inspect
import sys

import numpy as np
import pytest

import marrowfin
from marrowfin import RunInfo, create_run_info

PARAMS = [
    "acquisition_id", "acquisition_start_time", "adc_max", "adc_min", "experiment_name", "flow_cell_id",
    "flow_cell_product_code", "protocol_name", "protocol_run_id", "protocol_start_time", "sample_id",
    "sample_rate", "sequencing_kit", "sequencer_position", "sequencer_position_type", "software",
    "system_name", "system_type", "context_tags", "tracking_id",
]
INT_PARAMS = {"acquisition_start_time", "adc_max", "adc_min", "protocol_start_time", "sample_rate"}
MAP_PARAMS = {"context_tags", "tracking_id"}
SIGNATURE = (
    '(acquisition_id, acquisition_start_time=0, adc_max=2047, adc_min=-2048, experiment_name="", '
    'flow_cell_id="", flow_cell_product_code="", protocol_name="", protocol_run_id="", '
    'protocol_start_time=0, sample_id="", sample_rate=4000, sequencing_kit="", sequencer_position="", '
    'sequencer_position_type="", software="", system_name="", system_type="", context_tags=None, '
    'tracking_id=None)'
)

both_makers = pytest.mark.parametrize("make", [RunInfo, create_run_info], ids=["RunInfo", "create_run_info"])


def properties(info):
    return {name: getattr(info, name) for name in PARAMS}


@both_makers
def test_defaults_and_repr(make):
    info = make("a")
    props = properties(info)
    assert props.pop("acquisition_id") == "a"
    assert props.pop("adc_max") == 2047
    assert props.pop("adc_min") == -2048
    assert props.pop("sample_rate") == 4000
    assert props.pop("acquisition_start_time") == 0
    assert props.pop("protocol_start_time") == 0
    assert props.pop("context_tags") == {}
    assert props.pop("tracking_id") == {}
    assert all(v == "" for v in props.values())
    assert repr(info) == "RunInfo a (flow_cell:, sample:, rate:4000Hz)"
    assert str(info) == repr(info)


@both_makers
def test_the_signature_shows_the_defaults_an_object_gets(make):
    parameters = inspect.signature(make).parameters
    assert list(parameters) == PARAMS
    built = make("a")
    for name, p in list(parameters.items())[1:]:
        # None stands for an empty map.
        assert (p.default if p.default is not None else {}) == getattr(built, name), name


def full_values():
    values = []
    for i, name in enumerate(PARAMS):
        if name in INT_PARAMS:
            values.append(i * 100)
        elif name in MAP_PARAMS:
            values.append({f"{name}-k": f"v{i}", "\u00e9": "\u00fc"})
        else:
            values.append(f"{name}-\u00e5")
    return values


@both_makers
def test_every_parameter_lands_in_its_property(make):
    values = full_values()
    for info in (make(*values), make(**dict(zip(PARAMS, values)))):
        assert [getattr(info, n) for n in PARAMS] == values
    info = make(*values)
    assert repr(info) == "RunInfo acquisition_id-\u00e5 (flow_cell:flow_cell_id-\u00e5, sample:sample_id-\u00e5, rate:1100Hz)"


@pytest.mark.parametrize("param, value", [
    ("sample_rate", 0), ("sample_rate", 65535), ("adc_max", 32767), ("adc_min", -32768),
    ("acquisition_start_time", -2**63), ("protocol_start_time", 2**63 - 1),
    ("adc_max", np.int16(-5)), ("sample_rate", True),
])
def test_integer_bounds_accepted(param, value):
    assert getattr(RunInfo("a", **{param: value}), param) == int(value)


@pytest.mark.parametrize("param, value, exc", [
    ("sample_rate", 65536, OverflowError),
    ("sample_rate", -1, OverflowError),
    ("sample_rate", 2**80, OverflowError),
    ("adc_max", 40000, OverflowError),
    ("adc_min", -32769, OverflowError),
    ("acquisition_start_time", 2**63, OverflowError),
    ("protocol_start_time", -2**63 - 1, OverflowError),
    ("sample_rate", 4000.0, TypeError),
    ("adc_max", "1", TypeError),
    ("adc_max", None, TypeError),
    ("experiment_name", None, TypeError),
    ("acquisition_id", 5, TypeError),
    ("context_tags", {"k": 1}, TypeError),
    ("tracking_id", {1: "v"}, TypeError),
    ("tracking_id", [("k", "v")], TypeError),
])
@both_makers
def test_conversion_errors_name_the_parameter(make, param, value, exc):
    kwargs = {"acquisition_id": "a", param: value}
    with pytest.raises(exc) as info:
        make(**kwargs)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"sample_rate": -1}, OverflowError, "integer out of range"),
    ({"adc_max": 2**70}, OverflowError, "integer out of range"),
    ({"experiment_name": None}, TypeError, "'NoneType' object is not an instance of 'str'"),
    ({"context_tags": []}, TypeError, "'list' object is not an instance of 'dict'"),
])
def test_error_messages(kwargs, exc, message):
    with pytest.raises(exc) as info:
        RunInfo("a", **kwargs)
    assert info.value.args == (message,)


def test_first_failing_parameter_in_order_wins():
    with pytest.raises(TypeError) as info:
        RunInfo("a", tracking_id=1, experiment_name=1, sample_rate=-1)
    assert info.value.__notes__ == ["while processing 'experiment_name'"]


def test_maps_none_or_empty_and_returned_copies():
    assert RunInfo("a", context_tags=None).context_tags == {}
    assert RunInfo("a", context_tags={}).context_tags == {}
    source = {"k": "v"}
    info = RunInfo("a", context_tags=source)
    source["k"] = "changed"
    tags = info.context_tags
    tags["k"] = "mutated"
    tags["new"] = "x"
    assert info.context_tags == {"k": "v"}
    assert info.context_tags is not info.context_tags


def test_no_value_checks_beyond_type_and_range():
    info = RunInfo("", adc_min=100, adc_max=-100, sample_rate=0)
    assert (info.acquisition_id, info.adc_min, info.adc_max, info.sample_rate) == ("", 100, -100, 0)


def test_create_run_info_matches_constructor_but_is_a_distinct_object():
    values = full_values()
    a, b = RunInfo(*values), create_run_info(*values)
    assert type(b) is RunInfo
    assert properties(a) == properties(b)
    assert a != b and a == a


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "acquisition_id"),
    (("a",), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
    (("a", 1), {"acquisition_start_time": 2}, "got multiple values for argument 'acquisition_start_time'"),
    (("a",) + (0,) * 20, {}, "at most 20"),
])
@both_makers
def test_binding_errors(make, args, kwargs, message):
    with pytest.raises(TypeError, match=message) as info:
        make(*args, **kwargs)
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize("name", PARAMS + ["new_attribute"])
def test_immutable(name):
    info = RunInfo("a")
    with pytest.raises(AttributeError):
        setattr(info, name, 1)


def test_class_and_function_conventions():
    assert marrowfin.RunInfo is RunInfo
    assert RunInfo.__module__ == "marrowfin"
    assert RunInfo.__qualname__ == "RunInfo"
    assert RunInfo.__doc__ == "Run information metadata from a POD5 file."
    assert RunInfo.__text_signature__ == SIGNATURE
    assert create_run_info.__name__ == "create_run_info"
    assert create_run_info.__text_signature__ == SIGNATURE
    assert create_run_info.__doc__ == (
        "Construct a RunInfo from keyword arguments (Python-constructable).\n\n"
        "This allows creating new RunInfo objects for use with the Writer.")
    assert not hasattr(RunInfo("a"), "__dict__")
    with pytest.raises(TypeError):
        type("Sub", (RunInfo,), {})
    props = [n for n, v in vars(RunInfo).items() if type(v).__name__ == "getset_descriptor"]
    assert props == PARAMS
    assert all(vars(RunInfo)[n].__doc__ is None for n in props)


def test_module_order():
    names = marrowfin.__all__
    assert names.index("ReadData") < names.index("RunInfo") < names.index("create_run_info")
    assert names.index("create_run_info") < names.index("Pod5Error")


def test_instances_release_their_type():
    before = sys.getrefcount(RunInfo)
    objects = [create_run_info("a", context_tags={"k": "v"}) for _ in range(1000)]
    assert sys.getrefcount(RunInfo) >= before + 1000
    del objects
    assert sys.getrefcount(RunInfo) == before
