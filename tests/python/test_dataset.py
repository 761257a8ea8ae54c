"""DatasetReader: file collection, the shared reader cache, routing and signals."""

import errno
import os
import shutil
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest

import marrowfin
from marrowfin import DatasetReader, ReadData, Reader
from tools.fixtures.pod5_builder import (
    ReadSpec, RunInfoSpec, build_pod5, reads_schema, real_pod5_files, with_unread_bad_dictionary_values)

def make_reads(n, seed, *, calibrated=False):
    rng = np.random.default_rng(seed)
    reads = []
    for i in range(n):
        length = int(rng.integers(20, 400))
        signal = rng.integers(-2000, 2000, size=length).astype(np.int16)
        spec = ReadSpec(signal=signal, read_number=i)
        if calibrated:
            spec.calibration_offset = float(rng.integers(-20, 20))
            spec.calibration_scale = float(rng.uniform(0.1, 0.5))
        reads.append(spec)
    return reads


def pod5(path, n=3, seed=0, reads=None, **kw):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    return build_pod5(path, make_reads(n, seed) if reads is None else reads, **kw)


def names(dataset, base):
    return [os.path.relpath(p, base) for p in dataset.paths]


def mapping_count(path):
    """How many times the file at `path` is mapped into this process."""
    target = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        # Fields: range, permissions, offset, device, inode, path. A mapping
        # split in parts counts once, by its part at offset 0.
        return sum(1 for line in maps
                   if line.rstrip("\n").endswith(" " + target) and int(line.split()[2], 16) == 0)


# --- finding the files ------------------------------------------------------


@pytest.fixture
def scanned_dir(tmp_path):
    d = tmp_path / "scan"
    for i, name in enumerate(["a.pod5", ".pod5", "sub.pod5/c.pod5", "sub.pod5/deeper/d.pod5", "xa*.pod5"]):
        pod5(d / name, seed=i)
    (d / "a.POD5").write_bytes(b"not a pod5")
    (d / "a.pod5.tmp").write_bytes(b"not a pod5")
    return d


@pytest.mark.parametrize(
    "pattern, recursive, expected",
    [
        ("*.pod5", False, [".pod5", "a.pod5", "xa*.pod5"]),
        ("***.pod5", False, [".pod5", "a.pod5", "xa*.pod5"]),
        ("*.pod5", True, [".pod5", "a.pod5", "sub.pod5/c.pod5", "sub.pod5/deeper/d.pod5", "xa*.pod5"]),
        ("a*.pod5", True, ["xa*.pod5"]),
        ("*d.pod5", True, ["sub.pod5/deeper/d.pod5"]),
    ],
)
def test_directory_scan_matches_suffix(scanned_dir, pattern, recursive, expected):
    ds = DatasetReader(scanned_dir, recursive=recursive, pattern=pattern)
    assert names(ds, scanned_dir) == expected
    assert ds.file_count == len(expected)


def test_pattern_star_keeps_every_file(tmp_path):
    pod5(tmp_path / "one.bin", seed=1)
    pod5(tmp_path / "two", seed=2)
    assert names(DatasetReader(tmp_path, pattern="*"), tmp_path) == ["one.bin", "two"]


def test_file_named_explicitly_is_kept_whatever_its_name(tmp_path):
    pod5(tmp_path / "reads.dat", seed=1)
    assert DatasetReader(tmp_path / "reads.dat").paths == [str(tmp_path / "reads.dat")]
    (tmp_path / "junk.pod5").write_bytes(b"junk")
    with pytest.raises(marrowfin.Pod5Error, match="Invalid POD5 signature"):
        DatasetReader(tmp_path / "junk.pod5")


def test_missing_input_fails_with_the_open_error(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        DatasetReader(str(tmp_path / "absent.pod5"))
    assert info.value.filename == str(tmp_path / "absent.pod5")
    assert str(info.value) == f"[Errno 2] No such file or directory: '{tmp_path / 'absent.pod5'}'"


def test_a_file_that_cannot_be_opened_is_named(tmp_path):
    runs = tmp_path / "runs"
    for i in range(4):
        pod5(runs / f"r{i}.pod5", seed=i)
    whole = (runs / "r2.pod5").read_bytes()
    (runs / "r2.pod5").write_bytes(whole[: len(whole) // 2])
    (runs / "r3.pod5").write_bytes(b"not a pod5 file at all")
    # The first failing file in dataset order is named as listed.
    with pytest.raises(marrowfin.Pod5Error) as info:
        DatasetReader(str(runs))
    assert str(info.value) == f"{runs / 'r2.pod5'}: File signature mismatch - file may be truncated or corrupted"
    # Reached through a link, a file is named by the link as listed, not its target.
    (tmp_path / "link.pod5").symlink_to(runs / "r3.pod5")
    with pytest.raises(marrowfin.Pod5Error) as info:
        DatasetReader([str(runs / "r0.pod5"), str(tmp_path / "link.pod5")])
    assert str(info.value) == f"{tmp_path / 'link.pod5'}: Invalid POD5 signature"
    # An operating-system error carries it as its file name.
    with pytest.raises(FileNotFoundError) as info:
        DatasetReader([str(runs / "r0.pod5"), str(runs / "gone.pod5")])
    assert (info.value.errno, info.value.filename) == (errno.ENOENT, str(runs / "gone.pod5"))


def test_symlinked_directory_is_descended_and_dangling_link_collected(tmp_path):
    real = tmp_path / "real"
    pod5(real / "x.pod5")
    scan = tmp_path / "scan"
    scan.mkdir()
    (scan / "linked").symlink_to(real, target_is_directory=True)
    assert names(DatasetReader(scan), scan) == ["linked/x.pod5"]
    with pytest.raises(ValueError, match="no POD5 files found"):
        DatasetReader(scan, recursive=False)
    (scan / "b.pod5").symlink_to(tmp_path / "nowhere.pod5")
    with pytest.raises(FileNotFoundError) as info:
        DatasetReader(scan)
    assert info.value.filename == str(scan / "b.pod5")


def test_not_recursive_ignores_subdirectories(tmp_path):
    pod5(tmp_path / "sub" / "x.pod5")
    with pytest.raises(ValueError, match="no POD5 files found"):
        DatasetReader(tmp_path, recursive=False)


def test_link_loops_end(tmp_path):
    # Two links back to the top: without remembering visited directories the
    # walk would list 2^40 paths before the kernel's link limit stops it.
    top = tmp_path / "top"
    pod5(top / "a.pod5")
    (top / "loop1").symlink_to(top, target_is_directory=True)
    (top / "sub").mkdir()
    (top / "sub" / "loop2").symlink_to(top, target_is_directory=True)
    code = (
        "import sys, marrowfin\n"
        "ds = marrowfin.DatasetReader(sys.argv[1])\n"
        "print(ds.file_count, len(ds))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code, str(top)], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["1", "3"]


def test_second_names_of_one_file_count_once(tmp_path):
    d = tmp_path / "dir"
    pod5(d / "a.pod5")
    (d / "link.pod5").symlink_to(d / "a.pod5")
    dotted = f"{d}/../dir/a.pod5"
    ds = DatasetReader([str(d / "a.pod5"), dotted, d])
    # The form that sorts first stays: ".." sorts before a name.
    assert ds.paths == [dotted]
    assert len(ds) == 3


def test_paths_sort_by_component(tmp_path):
    pod5(tmp_path / "runs-b" / "x.pod5", seed=1)
    pod5(tmp_path / "runs" / "a.pod5", seed=2)
    doubled = f"{tmp_path}/runs//a.pod5"
    ds = DatasetReader([tmp_path / "runs-b", doubled, tmp_path / "runs"])
    assert names(ds, tmp_path) == ["runs/a.pod5", "runs-b/x.pod5"]
    assert ds.paths[0] == doubled  # equal paths: the first of the run stays


# --- construction errors ----------------------------------------------------


def test_no_files_messages(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(ValueError) as info:
        DatasetReader([])
    assert str(info.value) == "no POD5 files found matching '.pod5' in: []"
    with pytest.raises(ValueError) as info:
        DatasetReader(empty, pattern="*.p5")
    assert str(info.value) == f"no POD5 files found matching '.p5' in: [\"{empty}\"]"
    odd = tmp_path / 'we"ird\\di\tr\x01'
    odd.mkdir()
    with pytest.raises(ValueError) as info:
        DatasetReader((empty, odd))
    escaped = str(odd).replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\t").replace("\x01", "\\u{1}")
    assert str(info.value) == f"no POD5 files found matching '.pod5' in: [\"{empty}\", \"{escaped}\"]"


@pytest.mark.parametrize(
    "kwargs, name",
    [({"recursive": None}, "recursive"), ({"recursive": 1}, "recursive"), ({"pattern": None}, "pattern")],
)
def test_argument_conversion_errors_name_the_argument(tmp_path, kwargs, name):
    with pytest.raises(TypeError) as info:
        DatasetReader(tmp_path, **kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


@pytest.mark.parametrize("path", [b"/tmp", 3, [b"/tmp"], ["/tmp", None]])
def test_path_type_error(path):
    with pytest.raises(TypeError) as info:
        DatasetReader(path)
    assert str(info.value) == "path must be a str, PathLike, or a list of them"
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.sanitizer_cannot("its checks of a pointer's type need a free file descriptor, and this test uses them all")
def test_unlistable_directory_is_reported_as_scanning_error(tmp_path):
    # With every file descriptor in use the directory cannot be opened for
    # listing; the error names the input as passed.
    (tmp_path / "sub").mkdir()
    code = (
        "import os, resource, sys, marrowfin\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
        "held = []\n"
        "try:\n"
        "    while True:\n"
        "        held.append(os.open(os.devnull, os.O_RDONLY))\n"
        "except OSError:\n"
        "    pass\n"
        "try:\n"
        "    marrowfin.DatasetReader(sys.argv[1])\n"
        "except OSError as e:\n"
        "    print(type(e).__name__, e.errno, str(e))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path)], capture_output=True, text=True, timeout=60,
                         env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == f"OSError None scanning {tmp_path}: [Errno 24] Too many open files"


# --- the shared reader cache ------------------------------------------------


def test_two_datasets_share_one_reader(tmp_path):
    built = pod5(tmp_path / "shared.pod5", n=4)
    first = DatasetReader(built.path)
    assert mapping_count(built.path) == 1
    second = DatasetReader(tmp_path)
    # The second construction found the file in the cache: still one mapping.
    assert mapping_count(built.path) == 1
    assert first.read_ids() == second.read_ids()
    del first, second
    assert mapping_count(built.path) == 1  # the cache keeps the reader


def test_replaced_file_is_opened_afresh(tmp_path):
    target = tmp_path / "a.pod5"
    old = pod5(target, n=2, seed=1)
    before = DatasetReader(target)
    new = pod5(tmp_path / "incoming.tmp", n=3, seed=2)
    os.replace(new.path, target)  # an atomic rewrite
    after = DatasetReader(target)
    assert after.read_ids() == [r.read_id for r in new.reads]
    assert before.read_ids() == [r.read_id for r in old.reads]  # the old reader keeps the old file
    again = DatasetReader(target)
    assert again.read_ids() == after.read_ids()
    assert mapping_count(target) == 1  # the unchanged file was not opened twice


def test_symlinked_file_is_cached_under_its_target(tmp_path):
    built = pod5(tmp_path / "target.pod5")
    (tmp_path / "alias.pod5").symlink_to(built.path)
    first = DatasetReader(tmp_path / "alias.pod5")
    second = DatasetReader(built.path)
    assert first.paths == [str(tmp_path / "alias.pod5")]  # the name as given is listed
    assert mapping_count(built.path) == 1
    assert first.read_ids() == second.read_ids()


# --- properties, reads and iteration -----------------------------------------


@pytest.fixture
def two_files(tmp_path):
    a = pod5(tmp_path / "a.pod5", n=5, seed=1, run_infos=[RunInfoSpec(acquisition_id="acq-1")],
             read_batch_size=2)
    b = pod5(tmp_path / "b.pod5", n=4, seed=2,
             run_infos=[RunInfoSpec(acquisition_id="acq-1", sample_id="second"),
                        RunInfoSpec(acquisition_id="acq-2")],
             read_batch_size=[0, 3, 1])
    return tmp_path, a, b


def test_counts_repr_and_properties(two_files):
    base, a, b = two_files
    ds = DatasetReader(base)
    assert len(ds) == ds.read_count == 9
    assert repr(ds) == "DatasetReader(files=2, reads=9)"
    assert ds.file_count == 2
    infos = ds.run_infos
    assert [r.acquisition_id for r in infos] == ["acq-1", "acq-2"]
    assert infos[0].sample_id != "second"  # the first file's record is kept


def test_read_ids_reads_and_iteration_agree(two_files):
    base, a, b = two_files
    ds = DatasetReader(base)
    expected = [r.read_id for r in a.reads + b.reads]
    assert ds.read_ids() == expected
    assert [r.read_id for r in ds.reads()] == expected
    it = iter(ds)
    assert iter(it) is it
    assert type(it).__name__ == "PyDatasetReadIterator"
    assert not hasattr(marrowfin, "PyDatasetReadIterator")
    assert list(it) == ds.reads()
    with pytest.raises(StopIteration):
        next(it)


def test_reads_selection(two_files):
    base, a, b = two_files
    ds = DatasetReader(base)
    wanted = [b.reads[2].read_id, a.reads[3].read_id]
    got = ds.reads(wanted)
    assert [r.read_id for r in got] == [a.reads[3].read_id, b.reads[2].read_id]  # dataset order
    assert ds.reads([]) == []
    missing = str(uuid.uuid4())
    with pytest.raises(KeyError) as info:
        ds.reads([wanted[0], wanted[0], missing])
    assert info.value.args[0] == "1 of 2 requested read id(s) not found in dataset (pass missing_ok=True to ignore)"
    assert [r.read_id for r in ds.reads([missing, wanted[0]], missing_ok=True)] == [wanted[0]]
    with pytest.raises(TypeError):
        ds.reads("abc")
    with pytest.raises(ValueError, match="Invalid UUID"):
        ds.reads(["x"])


def test_reads_decodes_row_by_row_when_a_batch_does_not_bind(tmp_path):
    # A pore_type value that cannot be read keeps a batch from being bound as
    # a whole; its rows, none of which names it, still decode one by one.
    built = pod5(tmp_path / "a.pod5", n=4, read_batch_size=2,
                 reads_batch_transform=lambda i, b: with_unread_bad_dictionary_values(b))
    with pytest.raises(marrowfin.Pod5Error, match="Invalid field data: pore_type: String offsets out of range$"):
        Reader(str(built.path)).reads()
    reads = DatasetReader(built.path).reads()
    assert [r.read_id for r in reads] == [r.read_id for r in built.reads]
    assert [r.pore_type for r in reads] == [r.pore_type for r in built.reads]


def test_with_block_returns_the_object_and_keeps_it_usable(two_files):
    base, _, _ = two_files
    ds = DatasetReader(base)
    with ds as inside:
        assert inside is ds
    assert len(ds) == 9
    assert ds.__exit__(None, None, None) is False


def test_empty_dataset_iterates_nothing(tmp_path):
    built = pod5(tmp_path / "empty.pod5", reads=[], reads_batches=reads_schema())
    pod5(tmp_path / "hollow.pod5", n=3, read_batch_size=[0, 3, 0])
    ds = DatasetReader(built.path)
    assert len(ds) == 0 and repr(ds) == "DatasetReader(files=1, reads=0)"
    assert list(ds) == [] and ds.read_ids() == [] and ds.reads() == []
    assert len(list(DatasetReader(tmp_path))) == 3


# --- signals ------------------------------------------------------------------


@pytest.fixture
def signal_files(tmp_path):
    a = pod5(tmp_path / "a.pod5", reads=make_reads(6, 1, calibrated=True), chunk_size=64, signal_batch_size=4)
    b = pod5(tmp_path / "b.pod5", reads=make_reads(5, 2, calibrated=True), signal="raw", chunk_size=100)
    return tmp_path, a, b


def calibrate(samples, offset, scale):
    return (samples.astype(np.float64) + offset) * scale


def test_get_signals_keeps_input_order_across_files(signal_files):
    base, a, b = signal_files
    ds = DatasetReader(base)
    by_id = {r.read_id: r for r in ds.reads()}
    order = [a.reads[0], b.reads[0], a.reads[5], b.reads[3], a.reads[0], b.reads[4]]
    reads = [by_id[s.read_id] for s in order]
    got = ds.get_signals(reads)
    assert [rid for rid, _ in got] == [s.read_id for s in order]
    for (_, samples), spec in zip(got, order):
        assert samples.dtype == np.int16 and samples.flags.c_contiguous and samples.flags.writeable
        np.testing.assert_array_equal(samples, spec.signal)
    short = ds.get_signals(reads, max_samples=10)
    for (_, samples), spec in zip(short, order):
        np.testing.assert_array_equal(samples, spec.signal[:10])
    assert all(len(s) == 0 for _, s in ds.get_signals(reads, 0))
    assert ds.get_signals([]) == []
    got_pa = ds.get_signals_pa(reads)
    assert [rid for rid, _ in got_pa] == [s.read_id for s in order]
    for (_, pa_), read in zip(got_pa, reads):
        assert pa_.view(np.int32).tolist() == ds.get_signal_pa(read).view(np.int32).tolist()


def test_single_read_methods_route_to_the_owning_file(signal_files):
    base, a, b = signal_files
    ds = DatasetReader(base)
    for spec, name in [(a.reads[2], "a.pod5"), (b.reads[1], "b.pod5")]:
        read = ds.reads([spec.read_id])[0]
        np.testing.assert_array_equal(ds.get_signal(read), spec.signal)
        np.testing.assert_array_equal(ds.get_signal(read, max_samples=5), spec.signal[:5])
        pa_signal = ds.get_signal_pa(read)
        assert pa_signal.dtype == np.float32
        np.testing.assert_allclose(pa_signal, calibrate(spec.signal, read.calibration_offset, read.calibration_scale),
                                   rtol=1e-6, atol=1e-4)
        with Reader(str(base / name)) as single:
            assert ds.byte_count(read) == single.byte_count(read) > 0
            np.testing.assert_array_equal(pa_signal, single.get_signal_pa(read))


def test_get_signals_pa_calibrates_each_position_with_its_own_read(signal_files):
    base, a, _ = signal_files
    ds = DatasetReader(base)
    stored = ds.reads([a.reads[1].read_id])[0]
    first = ReadData(stored.read_id, signal_rows=stored.signal_rows, calibration_offset=3.0, calibration_scale=0.5)
    second = ReadData(stored.read_id, signal_rows=stored.signal_rows, calibration_offset=-7.0, calibration_scale=2.0)
    got = ds.get_signals_pa([first, second])
    assert [rid for rid, _ in got] == [stored.read_id] * 2
    np.testing.assert_array_equal(got[0][1], ds.get_signal_pa(first))
    np.testing.assert_array_equal(got[1][1], ds.get_signal_pa(second))
    np.testing.assert_allclose(got[0][1], calibrate(a.reads[1].signal, 3.0, 0.5), rtol=1e-6, atol=1e-4)
    np.testing.assert_allclose(got[1][1], calibrate(a.reads[1].signal, -7.0, 2.0), rtol=1e-6, atol=1e-4)


def test_read_outside_the_dataset_raises_key_error_before_decoding(signal_files, tmp_path):
    base, a, _ = signal_files
    outside = pod5(tmp_path / "elsewhere" / "c.pod5", n=1, seed=9)
    ds = DatasetReader([base / "a.pod5", base / "b.pod5"])
    stored = Reader(str(outside.path)).reads()[0]
    foreign = ReadData(stored.read_id, signal_rows=stored.signal_rows)  # made by hand: routed by id
    message = f"read {foreign.read_id} is not part of this dataset"
    for call in (ds.get_signal, ds.get_signal_pa, ds.byte_count):
        with pytest.raises(KeyError) as info:
            call(foreign)
        assert info.value.args[0] == message
    # A read whose rows cannot be decoded comes first; routing fails before.
    broken = ReadData(a.reads[0].read_id, signal_rows=[10**9])
    with pytest.raises(KeyError) as info:
        ds.get_signals_pa([broken, foreign])
    assert info.value.args[0] == message
    with pytest.raises(marrowfin.Pod5Error):
        ds.get_signals([broken])


def test_read_of_a_file_outside_the_dataset_is_refused_before_decoding(signal_files, tmp_path):
    base, a, _ = signal_files
    outside = pod5(tmp_path / "elsewhere" / "c.pod5", n=1, seed=9)
    ds = DatasetReader([base / "a.pod5", base / "b.pod5"])
    foreign = Reader(str(outside.path)).reads()[0]
    message = (f"this ReadData was read from {outside.path} (file {outside.file_identifier}), not from this file; "
               "take it from this reader")
    broken = ReadData(a.reads[0].read_id, signal_rows=[10**9])
    for call in (lambda: ds.get_signal(foreign), lambda: ds.get_signal_pa(foreign), lambda: ds.byte_count(foreign),
                 lambda: ds.get_signals([broken, foreign]), lambda: ds.get_signals_pa([broken, foreign])):
        with pytest.raises(marrowfin.Pod5Error) as info:
            call()
        assert str(info.value) == message


def test_rows_of_another_read_are_refused(signal_files):
    base, a, _ = signal_files
    ds = DatasetReader(base)
    owner, other = ds.reads([a.reads[0].read_id])[0], ds.reads([a.reads[1].read_id])[0]
    # Every row is checked against the requested id, also the first one.
    for rows in (other.signal_rows, owner.signal_rows + other.signal_rows):
        forged = ReadData(owner.read_id, signal_rows=rows)
        for call in (lambda: ds.get_signals([forged]), lambda: ds.get_signal(forged)):
            with pytest.raises(marrowfin.Pod5Error, match=f"belongs to read {other.read_id}, not {owner.read_id}"):
                call()


def test_duplicated_id_routes_to_the_later_file(tmp_path):
    shared = str(uuid.uuid4())
    early = [ReadSpec(read_id=shared, signal=np.arange(10, dtype=np.int16))] + make_reads(2, 3)
    late = [ReadSpec(read_id=shared, signal=np.arange(100, 120, dtype=np.int16), calibration_offset=1.0)]
    pod5(tmp_path / "1.pod5", reads=early)
    pod5(tmp_path / "2.pod5", reads=late)
    ds = DatasetReader(tmp_path)
    # A record made by hand is routed by its id, to the later file.
    record = ReadData(shared, signal_rows=[0])
    np.testing.assert_array_equal(ds.get_signal(record), late[0].signal)
    (rid, samples), = ds.get_signals([record])
    assert rid == shared
    np.testing.assert_array_equal(samples, late[0].signal)


# Every way a DatasetReader hands out records, and a Reader of one of its files.
DATASET_HANDOUTS = {
    "iteration": lambda ds, base, ids: list(ds),
    "reads": lambda ds, base, ids: ds.reads(),
    "reads(selection)": lambda ds, base, ids: ds.reads(ids),
    "Reader of the file": lambda ds, base, ids: [r for name in ("1.pod5", "2.pod5")
                                                 for r in Reader(str(base / name)).reads()],
}


@pytest.mark.parametrize("handout", DATASET_HANDOUTS.values(), ids=DATASET_HANDOUTS.keys())
def test_duplicated_id_is_served_from_the_file_each_record_came_from(tmp_path, handout):
    # One id in two files, at other rows and chunked otherwise: each record
    # gets its own file's samples and calibration, never the other file's.
    shared = str(uuid.uuid4())
    early = make_reads(2, 3) + [ReadSpec(read_id=shared, signal=np.arange(500, dtype=np.int16),
                                         calibration_offset=-3.0, calibration_scale=0.5)]
    late = [ReadSpec(read_id=shared, signal=np.arange(100, 120, dtype=np.int16), calibration_offset=1.0)]
    pod5(tmp_path / "1.pod5", reads=early, chunk_size=64)
    pod5(tmp_path / "2.pod5", reads=late)
    ds = DatasetReader(tmp_path)
    records = [r for r in handout(ds, tmp_path, [shared]) if r.read_id == shared]
    assert len(records) == 2  # one per file
    records.sort(key=lambda r: len(r.signal_rows), reverse=True)  # the early file's record first
    got = ds.get_signals(records)
    got_pa = ds.get_signals_pa(records, max_samples=7)
    for k, (record, spec) in enumerate(zip(records, (early[-1], late[0]))):
        np.testing.assert_array_equal(ds.get_signal(record), spec.signal)
        np.testing.assert_array_equal(got[k][1], spec.signal)
        want_pa = calibrate(spec.signal[:7], spec.calibration_offset, spec.calibration_scale)
        np.testing.assert_allclose(ds.get_signal_pa(record, 7), want_pa, rtol=1e-6)
        np.testing.assert_allclose(got_pa[k][1], want_pa, rtol=1e-6)
        with Reader(str(tmp_path / ("1.pod5", "2.pod5")[k])) as single:
            assert ds.byte_count(record) == single.byte_count(record)


def test_routing_failure_is_kept_and_reported_again(tmp_path):
    good = pod5(tmp_path / "a.pod5", n=2)
    pod5(tmp_path / "b.pod5", n=1, include_reads=False)
    ds = DatasetReader(tmp_path)
    stored = Reader(str(good.path)).reads()[0]
    read = ReadData(stored.read_id, signal_rows=stored.signal_rows)  # made by hand: routed by id
    messages = []
    for call in (lambda: ds.get_signals([]), lambda: ds.get_signal(read), lambda: ds.get_signals_pa([read]),
                 lambda: ds.byte_count(read)):
        with pytest.raises(marrowfin.Pod5Error) as info:
            call()
        messages.append(str(info.value))
    assert set(messages) == {"Invalid state: Missing required field: reads table"}
    # A record read from a file is served by that file, without routing.
    np.testing.assert_array_equal(ds.get_signal(stored), good.reads[0].signal)
    (_, samples), = ds.get_signals([stored])
    np.testing.assert_array_equal(samples, good.reads[0].signal)


def test_signal_argument_errors(signal_files):
    base, _, _ = signal_files
    ds = DatasetReader(base)
    read = ds.reads()[0]
    cases = [
        (lambda: ds.get_signal("x"), TypeError, "read"),
        (lambda: ds.get_signals("abc"), TypeError, "reads"),
        (lambda: ds.get_signals([read, 1]), TypeError, "reads"),
        (lambda: ds.get_signal(read, max_samples=-1), OverflowError, "max_samples"),
        (lambda: ds.get_signals([read], max_samples=2**64), OverflowError, "max_samples"),
        (lambda: ds.get_signal_pa(read, max_samples=1.5), TypeError, "max_samples"),
    ]
    for call, kind, name in cases:
        with pytest.raises(kind) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"]
    np.testing.assert_array_equal(ds.get_signal(read=read, max_samples=2**64 - 1), ds.get_signal(read))


# --- real files ---------------------------------------------------------------


def test_directory_of_real_files(tmp_path):
    sources = real_pod5_files()
    if not sources:
        pytest.skip("no real sample files")
    for src in sources:
        shutil.copy(src, tmp_path / src.name)
    ds = DatasetReader(tmp_path)
    assert ds.paths == [str(tmp_path / s.name) for s in sources]
    singles = [Reader(str(tmp_path / s.name)) for s in sources]
    assert len(ds) == sum(len(r) for r in singles)
    assert ds.read_ids() == [rid for r in singles for rid in r.read_ids()]
    reads = ds.reads()
    assert [r.read_id for r in ds] == [r.read_id for r in reads]
    got = ds.get_signals(reads)
    expected = [(rid, sig) for r in singles for rid, sig in r.get_signals(r.reads())]
    assert [rid for rid, _ in got] == [rid for rid, _ in expected]
    for (_, x), (_, y) in zip(got, expected):
        np.testing.assert_array_equal(x, y)
    pa_signals = ds.get_signals_pa(reads[:5], max_samples=100)
    for (rid, x), read in zip(pa_signals, reads[:5]):
        np.testing.assert_array_equal(x, ds.get_signal_pa(read, 100))
