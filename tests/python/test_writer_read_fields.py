"""What the Writer stores for a read's fields: NaN for the scaling estimates
and levels never given, the caller's values bit for bit, and a num_samples
that never contradicts the signal."""
import inspect
import math
import uuid

import numpy as np
import pytest

import marrowfin
from tools.fixtures import pod5_builder as pb

NOT_MEASURED = (
    "tracked_scaling_scale",
    "tracked_scaling_shift",
    "predicted_scaling_scale",
    "predicted_scaling_shift",
    "open_pore_level",
    "expected_open_pore_level",
    "selected_read_level",
)
REQUIRED = dict(read_number=1, start_sample=2, channel=3, well=4, pore_type="p", calibration_offset=-240.0,
                calibration_scale=0.25, median_before=200.0, end_reason="signal_positive", end_reason_forced=False,
                run_info_index=0, num_minknow_events=5)
SIGNAL = np.arange(10, dtype=np.int16)


def f32_bits(value):
    return np.float32(value).view(np.uint32).item()


def stored(path, field):
    """`field` of every read, as the bits of its float32, through each of the
    library's routes (iteration, lookup by id, column export) and pyarrow."""
    r = marrowfin.Reader(str(path))
    reads = list(r)
    routes = {
        "iteration": [getattr(x, field) for x in reads],
        "get_read": [getattr(r.get_read(x.read_id), field) for x in reads],
        "to_dict": list(r.to_dict()[field]),
        "pyarrow": [row[field] for row in pb.reads_reference(path)],
    }
    return {route: [f32_bits(v) for v in values] for route, values in routes.items()}


def add_with_add_read(w, read_id):
    w.add_read(read_id, **REQUIRED, signal=SIGNAL)


def add_with_add_read_data(w, read_id):
    w.add_read_data(marrowfin.ReadData(read_id), SIGNAL)


def add_with_add_reads(w, read_id):
    w.add_reads([marrowfin.ReadData(read_id), marrowfin.ReadData(str(uuid.uuid4()))], [SIGNAL, SIGNAL])


@pytest.mark.parametrize("add", [add_with_add_read, add_with_add_read_data, add_with_add_reads])
def test_values_never_given_are_written_as_not_measured(tmp_path, add):
    path = tmp_path / "defaults.pod5"
    with marrowfin.Writer(path) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        add(w, str(uuid.uuid4()))
    for field in NOT_MEASURED:
        for route, values in stored(path, field).items():
            assert values and all(math.isnan(np.uint32(v).view(np.float32)) for v in values), (field, route)


# A quiet NaN with a payload, negative zero, the old defaults and infinities:
# each is a value given, and is written as given.
GIVEN_BITS = [0x7FC12345, 0xFFC00000, 0x80000000, 0x3F800000, 0x00000000, 0x7F800000, 0xFF800000, 0x00000001]


@pytest.mark.parametrize("bits", GIVEN_BITS, ids=hex)
@pytest.mark.parametrize("route", ["add_read", "ReadData"])
def test_values_given_are_written_bit_for_bit(tmp_path, bits, route):
    value = float(np.uint32(bits).view(np.float32))
    given = {field: value for field in NOT_MEASURED}
    path = tmp_path / "given.pod5"
    with marrowfin.Writer(path) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        if route == "add_read":
            w.add_read(str(uuid.uuid4()), **REQUIRED, signal=SIGNAL, **given)
        else:
            w.add_read_data(marrowfin.ReadData(str(uuid.uuid4()), **given), SIGNAL)
    for field in NOT_MEASURED:
        for route_read, values in stored(path, field).items():
            assert values == [bits], (field, route_read)


@pytest.mark.parametrize("callable_", [marrowfin.ReadData, marrowfin.Writer.add_read], ids=["ReadData", "add_read"])
def test_signatures_show_nan_for_values_never_given(callable_):
    parameters = inspect.signature(callable_).parameters
    for field in NOT_MEASURED:
        default = parameters[field].default
        assert type(default) is float and math.isnan(default), field
    assert parameters["time_since_mux_change"].default == 0.0


def test_a_read_data_made_by_hand_holds_nan_for_values_never_given():
    made = marrowfin.ReadData(str(uuid.uuid4()))
    assert all(math.isnan(getattr(made, field)) for field in NOT_MEASURED)


@pytest.mark.parametrize("signal_length, num_samples", [
    (10, 50),
    (10, 5),
    (10, 11),
    (10, 0),
    (10, 2**64 - 1),
    (0, 1),
])
def test_num_samples_other_than_the_signals_length_is_refused_and_adds_nothing(tmp_path, signal_length,
                                                                                num_samples):
    path = tmp_path / "n.pod5"
    refused_id, kept_id = str(uuid.uuid4()), str(uuid.uuid4())
    signal = np.arange(signal_length, dtype=np.int16)
    with marrowfin.Writer(path, read_batch_size=1, signal_batch_size=1) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        with pytest.raises(ValueError) as e:
            w.add_read(refused_id, **REQUIRED, signal=signal, num_samples=num_samples)
        assert str(e.value) == f"num_samples must equal the signal's length ({num_samples} != {signal_length})"
        w.add_read(kept_id, **REQUIRED, signal=signal + 1)  # the writer goes on as before
    r = marrowfin.Reader(str(path))
    assert r.read_ids() == [kept_id]
    assert r.signal_row_count == (1 if signal_length else 0)
    kept = r.get_read(kept_id)
    assert kept.num_samples == signal_length
    np.testing.assert_array_equal(r.get_signal(kept), signal + 1)


@pytest.mark.parametrize("num_samples", [None, 10, np.uint64(10)], ids=["None", "int", "numpy"])
def test_num_samples_equal_to_the_signals_length_or_none_is_written(tmp_path, num_samples):
    path = tmp_path / "n.pod5"
    with marrowfin.Writer(path) as w:
        w.add_run_info(marrowfin.create_run_info("acq"))
        w.add_read(str(uuid.uuid4()), **REQUIRED, signal=SIGNAL, num_samples=num_samples)
    assert [x.num_samples for x in marrowfin.Reader(str(path))] == [10]
    assert pb.read_embedded_tables(path)["reads"]["num_samples"].to_pylist() == [10]
