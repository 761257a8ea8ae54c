import math
import sys
import uuid

import numpy as np
import pytest

import marrowfin
from marrowfin import ReadData

ID = "01234567-89ab-cdef-0123-456789abcdef"
ZERO_ID = "00000000-0000-0000-0000-000000000000"

VALID_END_REASONS = (
    '["unknown", "mux_change", "unblock_mux_change", "data_service_unblock_mux_change", '
    '"signal_positive", "signal_negative", "api_request", "device_data_error", '
    '"analysis_config_change", "paused"]'
)

FLOAT_FIELDS = [
    "calibration_offset", "calibration_scale", "median_before", "tracked_scaling_scale",
    "tracked_scaling_shift", "predicted_scaling_scale", "predicted_scaling_shift",
    "time_since_mux_change", "open_pore_level", "expected_open_pore_level", "selected_read_level",
]
INT_FIELDS = [
    "read_number", "start_sample", "channel", "well", "run_info_index", "num_minknow_events",
    "num_reads_since_mux_change", "num_samples",
]
PARAMS = [
    "read_id", "read_number", "start_sample", "channel", "well", "pore_type", "calibration_offset",
    "calibration_scale", "median_before", "end_reason", "end_reason_forced", "run_info_index",
    "num_minknow_events", "tracked_scaling_scale", "tracked_scaling_shift", "predicted_scaling_scale",
    "predicted_scaling_shift", "num_reads_since_mux_change", "time_since_mux_change", "num_samples",
    "open_pore_level", "expected_open_pore_level", "selected_read_level", "signal_rows",
]


def test_defaults():
    r = ReadData(ID)
    not_measured = {"tracked_scaling_scale", "tracked_scaling_shift", "predicted_scaling_scale",
                    "predicted_scaling_shift", "open_pore_level", "expected_open_pore_level", "selected_read_level"}
    for name in FLOAT_FIELDS:
        value = getattr(r, name)
        assert type(value) is float, name
        if name in not_measured:
            assert math.isnan(value), name
        else:
            assert value == (1.0 if name == "calibration_scale" else 0.0), name
    for name in INT_FIELDS:
        assert getattr(r, name) == 0 and type(getattr(r, name)) is int, name
    assert r.pore_type == "not_set"
    assert r.end_reason == "unknown"
    assert r.end_reason_forced is False
    assert r.signal_rows == []
    assert r.read_id == ID


def test_every_parameter_by_position_lands_in_its_property():
    values = [ID, 1, 2, 3, 4, "pore", 7.5, 8.5, 9.5, "paused", True, 12, 13, 14.5, 15.5, 16.5, 17.5,
              18, 19.5, 20, 21.5, 22.5, 23.5, [24, 25]]
    r = ReadData(*values)
    got = [getattr(r, name) for name in PARAMS]
    assert got == values


@pytest.mark.parametrize("param, value, expected", [
    ("well", 255, 255),
    ("channel", True, 1),
    ("read_number", np.uint32(4294967295), 4294967295),
    ("start_sample", 2**64 - 1, 2**64 - 1),
    ("num_samples", np.int64(5), 5),
    ("calibration_scale", 0.1, 0.10000000149011612),
    ("calibration_offset", 1e40, math.inf),
    ("median_before", -1e40, -math.inf),
    ("tracked_scaling_shift", 3, 3.0),
    ("open_pore_level", np.float64(2.5), 2.5),
    ("end_reason_forced", np.bool_(True), True),
    ("end_reason_forced", False, False),
    ("end_reason", "data_service_unblock_mux_change", "data_service_unblock_mux_change"),
    ("pore_type", "", ""),
    ("pore_type", "p\u00f6re", "p\u00f6re"),
    ("signal_rows", (5, 2, 5), [5, 2, 5]),
    ("signal_rows", None, []),
    ("signal_rows", np.array([3, 1], dtype=np.uint64), [3, 1]),
    ("signal_rows", [2**64 - 1], [2**64 - 1]),
])
def test_conversions(param, value, expected):
    got = getattr(ReadData(ID, **{param: value}), param)
    assert got == expected
    assert type(got) is type(expected)


def test_nan_stays_nan():
    assert math.isnan(ReadData(ID, selected_read_level=float("nan")).selected_read_level)


@pytest.mark.parametrize("param, value, exc", [
    ("well", 256, OverflowError),
    ("well", -1, OverflowError),
    ("read_number", 2**32, OverflowError),
    ("channel", -1, OverflowError),
    ("start_sample", 2**64, OverflowError),
    ("run_info_index", 2**100, OverflowError),
    ("channel", "7", TypeError),
    ("channel", 7.0, TypeError),
    ("calibration_scale", "1.0", TypeError),
    ("end_reason_forced", 1, TypeError),
    ("end_reason_forced", None, TypeError),
    ("pore_type", None, TypeError),
    ("end_reason", 4, TypeError),
    ("read_id", uuid.UUID(ID), TypeError),
    ("read_id", bytes(16), TypeError),
    ("signal_rows", "12", TypeError),
    ("signal_rows", -1, TypeError),
    ("signal_rows", {1, 2}, TypeError),
    ("signal_rows", [1, -1], OverflowError),
    ("signal_rows", [1, "2"], TypeError),
])
def test_conversion_errors_name_the_parameter(param, value, exc):
    kwargs = {"read_id": ID, param: value}
    with pytest.raises(exc) as info:
        ReadData(**kwargs)
    assert type(info.value) is exc
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_first_failing_parameter_in_order_wins():
    # well (5th) is converted before calibration_scale (8th) however they are passed.
    with pytest.raises(OverflowError) as info:
        ReadData(ID, calibration_scale="x", well=300)
    assert info.value.__notes__ == ["while processing 'well'"]


@pytest.mark.parametrize("text", ["Unknown", " unknown", "", "unknown ", "4"])
def test_unknown_end_reason(text):
    with pytest.raises(ValueError) as info:
        ReadData(ID, end_reason=text)
    assert str(info.value) == f"Invalid end_reason '{text}'. Valid values: {VALID_END_REASONS}"
    assert not hasattr(info.value, "__notes__")


def test_malformed_read_id():
    with pytest.raises(ValueError) as info:
        ReadData("x")
    assert str(info.value) == "Invalid UUID: Invalid format: 'x'"
    assert not hasattr(info.value, "__notes__")


def test_precedence_conversion_then_read_id_then_end_reason():
    with pytest.raises(OverflowError) as info:
        ReadData("not-a-uuid", well=300)
    assert info.value.__notes__ == ["while processing 'well'"]
    with pytest.raises(ValueError, match="^Invalid UUID: "):
        ReadData("not-a-uuid", end_reason="bogus")


class LengthlessSequence:
    def __len__(self):  # no length, as operator.length_hint takes it; any other error propagates
        raise TypeError("no length")

    def __getitem__(self, i):
        if i < 3:
            return i * 10
        raise IndexError(i)


class BoastfulSequence(LengthlessSequence):
    def __len__(self):
        return 2**62


class FailingSequence(LengthlessSequence):
    def __getitem__(self, i):
        if i == 1:
            raise KeyError("boom")
        return 0


@pytest.mark.parametrize("seq", [LengthlessSequence(), BoastfulSequence()])
def test_signal_rows_are_read_by_iteration_whatever_the_length_says(seq):
    assert ReadData(ID, signal_rows=seq).signal_rows == [0, 10, 20]


def test_signal_rows_iteration_error_propagates_with_note():
    with pytest.raises(KeyError) as info:
        ReadData(ID, signal_rows=FailingSequence())
    assert info.value.__notes__ == ["while processing 'signal_rows'"]


def test_signal_rows_property_is_a_fresh_copy():
    r = ReadData(ID, signal_rows=[1, 2])
    rows = r.signal_rows
    rows.append(3)
    assert r.signal_rows == [1, 2]
    assert r.signal_rows is not r.signal_rows


@pytest.mark.parametrize("text", [
    ZERO_ID, "00000000000000000000000000000000", "{00000000-0000-0000-0000-000000000000}",
    "urn:uuid:00000000-0000-0000-0000-000000000000",
])
def test_hash_of_zero_id(text):
    assert hash(ReadData(text)) == 5506010466157640574


@pytest.mark.parametrize("text", [
    ID, ID.upper(), "0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF",
    "{" + ID.upper() + "}", "urn:uuid:" + ID, "URN:UUID:" + ID.upper(),
])
def test_hash_and_text_form_of_every_accepted_form(text):
    r = ReadData(text)
    assert hash(r) == -7771846284316569975
    assert r.read_id == ID


def test_equality_is_the_read_id_alone():
    a = ReadData(ID, channel=1, pore_type="a", signal_rows=[1])
    b = ReadData(ID.upper(), channel=2, pore_type="b")
    c = ReadData(ZERO_ID, channel=1)
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert a != c and not (a == c)
    assert len({a, b, c}) == 2


def test_comparison_with_other_types():
    r = ReadData(ID)
    assert (r == ID) is False
    assert (r != ID) is True
    assert (r != r) is False
    assert (ID == r) is False
    with pytest.raises(TypeError):
        r < ReadData(ZERO_ID)
    with pytest.raises(TypeError):
        r >= r


class EqualsEverything:
    def __eq__(self, other):
        return True


class EqualityFails:
    def __eq__(self, other):
        raise ZeroDivisionError("no")


class Untruthful:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class EqualsUntruthful:
    def __eq__(self, other):
        return Untruthful()


def test_not_equal_goes_through_the_full_protocol():
    r = ReadData(ID)
    # The reflected __eq__ decides, and != negates it.
    assert (r != EqualsEverything()) is False
    with pytest.raises(ZeroDivisionError):
        r != EqualityFails()
    with pytest.raises(ZeroDivisionError, match="no truth"):
        r != EqualsUntruthful()


def test_repr():
    r = ReadData(ID, channel=7, well=2, num_samples=4000, end_reason="signal_positive")
    assert repr(r) == f"Read {ID} (ch:7, well:2, samples:4000, end:signal_positive)"
    assert str(r) == repr(r)
    assert repr(ReadData(ZERO_ID)) == f"Read {ZERO_ID} (ch:0, well:0, samples:0, end:unknown)"


@pytest.mark.parametrize("name", PARAMS + ["new_attribute"])
def test_immutable(name):
    r = ReadData(ID)
    with pytest.raises(AttributeError):
        setattr(r, name, 1)
    with pytest.raises(AttributeError):
        delattr(r, name)


def test_class_conventions():
    assert marrowfin.ReadData is ReadData
    assert ReadData.__module__ == "marrowfin"
    assert ReadData.__qualname__ == "ReadData"
    assert ReadData.__doc__ == "A single read's metadata from a POD5 file."
    assert ReadData.__text_signature__ == (
        '(read_id, read_number=0, start_sample=0, channel=0, well=0, pore_type="not_set", '
        'calibration_offset=0.0, calibration_scale=1.0, median_before=0.0, end_reason="unknown", '
        'end_reason_forced=False, run_info_index=0, num_minknow_events=0, tracked_scaling_scale=math.nan, '
        'tracked_scaling_shift=math.nan, predicted_scaling_scale=math.nan, predicted_scaling_shift=math.nan, '
        'num_reads_since_mux_change=0, time_since_mux_change=0.0, num_samples=0, open_pore_level=math.nan, '
        'expected_open_pore_level=math.nan, selected_read_level=math.nan, signal_rows=None)')
    assert not hasattr(ReadData(ID), "__dict__")
    with pytest.raises(TypeError):
        type("Sub", (ReadData,), {})
    with pytest.raises(TypeError):
        ReadData.read_id = None
    props = [n for n, v in vars(ReadData).items() if type(v).__name__ == "getset_descriptor"]
    assert props == PARAMS
    assert all(vars(ReadData)[n].__doc__ is None for n in props)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "read_id"),
    ((ID,), {"bogus": 1}, "unexpected keyword argument 'bogus'"),
    ((ID, 1), {"read_number": 2}, "multiple values for argument 'read_number'"),
    ((ID,) + (0,) * 24, {}, "at most 24"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message) as info:
        ReadData(*args, **kwargs)
    assert not hasattr(info.value, "__notes__")


def test_instances_release_their_type():
    before = sys.getrefcount(ReadData)
    objects = [ReadData(ID, signal_rows=[1]) for _ in range(1000)]
    assert sys.getrefcount(ReadData) >= before + 1000
    del objects
    for _ in range(100):
        with pytest.raises(OverflowError):
            ReadData(ID, well=-1)
    assert sys.getrefcount(ReadData) == before
