"""Each read handed out names its run. The reads table links a read to its run
by the text of its `run_info` dictionary entry, an acquisition id, whatever
the dictionary's order: a Reader gives the position of that run in the file's
run list, a DatasetReader its position in the dataset's run list, so that the
run list and the reads merge into one file that files every read under its
own run."""

import shutil

import numpy as np
import pytest

import marrowfin
from marrowfin import DatasetReader, ReadData, Reader, Writer
from tools.fixtures.pod5_builder import (
    ReadSpec, RunInfoSpec, build_pod5, read_runs, reads_reference, real_pod5_files, record_fields,
    with_unread_bad_dictionary_values)

NO_RUN = 2**32 - 1  # the run_info_index of a read whose run its file does not hold


def spec_reads(keys, seed):
    rng = np.random.default_rng(seed)
    return [ReadSpec(signal=rng.integers(-2000, 2000, size=int(rng.integers(20, 300))).astype(np.int16),
                     read_number=i, run_info=key)
            for i, key in enumerate(keys)]


def run(acquisition_id, sample_rate):
    return RunInfoSpec(acquisition_id=acquisition_id, sample_rate=sample_rate)


# Per file: its run table, the run_info keys of its reads, and optionally the
# run_info dictionary's texts (default: the run table's ids in table order).
LAYOUTS = {
    "different runs": [
        ([run("acq-a", 5000)], [0, 0, 0]),
        ([run("acq-b", 4000)], [0, 0, 0, 0]),
    ],
    "a run shared at another position": [
        ([run("acq-a", 5000)], [0, 0]),
        ([run("acq-b", 4000), run("acq-a", 5000)], [0, 1, 1, 0]),
        ([run("acq-c", 3000), run("acq-b", 4000)], [1, 0]),
    ],
    # The format finds a read's run by its acquisition id: the first row
    # that has it.
    "a run repeated in one file's table": [
        ([run("acq-a", 5000), run("acq-b", 4000), run("acq-b", 4100)], [2, 1, 0]),
    ],
    "dictionary in table order": [
        ([run("acq-a", 5000), run("acq-b", 4000)], [0, 1, 1, 0], ["acq-a", "acq-b"]),
    ],
    "dictionary swapped": [
        ([run("acq-a", 5000), run("acq-b", 4000)], [0, 1, 1, 0], ["acq-b", "acq-a"]),
    ],
    # Three batches' worth of keys over two batches of three rows.
    "three runs rotated over two batches": [
        ([run("acq-a", 5000), run("acq-b", 4000), run("acq-c", 3000)], [0, 1, 2, 2, 0, 1],
         ["acq-c", "acq-a", "acq-b"]),
    ],
    "two files, each dictionary in its own order": [
        ([run("acq-a", 5000), run("acq-b", 4000)], [0, 1, 0], ["acq-b", "acq-a"]),
        ([run("acq-b", 4000), run("acq-c", 3000)], [1, 0, 0, 1], ["acq-c", "acq-b"]),
    ],
}

# Reads whose run the file does not hold: nothing to merge.
MISSING_RUN_LAYOUTS = {
    "a dictionary value missing from the table": [
        ([run("acq-a", 5000)], [0, 1, 0], ["acq-a", "acq-z"]),
    ],
    "a key of -1": [
        ([run("acq-a", 5000), run("acq-b", 4000)], [-1, 0, 1], ["acq-b", "acq-a"]),
    ],
}


def build_files(layout, base, reads_batch_transform=None):
    paths = []
    for k, (runs, keys, *dictionary) in enumerate(layout):
        path = base / f"{k}.pod5"
        build_pod5(path, spec_reads(keys, k), runs, read_batch_size=3,
                   run_info_dictionary=dictionary[0] if dictionary else None,
                   reads_batch_transform=reads_batch_transform)
        paths.append(path)
    return paths


@pytest.fixture(params=LAYOUTS.values(), ids=LAYOUTS.keys())
def built_files(request, tmp_path):
    return build_files(request.param, tmp_path)


@pytest.fixture(params={**LAYOUTS, **MISSING_RUN_LAYOUTS}.values(), ids={**LAYOUTS, **MISSING_RUN_LAYOUTS}.keys())
def any_built_files(request, tmp_path):
    return build_files(request.param, tmp_path)


def source_runs(paths):
    """Each read's run as the format finds it, files in dataset order:
    (acquisition_id, sample_rate), or None for a run the file does not hold."""
    return [None if r is None else (r["acquisition_id"], r["sample_rate"])
            for path in paths for r in read_runs(path)]


def handed_out(source):
    """(read_id, run_info_index) of every read, by every way a Reader or a
    DatasetReader hands reads out; all in storage order (the read ids are
    distinct)."""
    ids = source.read_ids()
    position = {rid: k for k, rid in enumerate(ids)}

    def in_order(pairs):
        return sorted(pairs, key=lambda pair: position[pair[0]])

    def of_records(reads):
        return [(r.read_id, r.run_info_index) for r in reads]

    def of_columns(columns):
        return [(rid, int(index)) for rid, index in zip(columns["read_id"], columns["run_info_index"])]

    routes = {
        "iteration": of_records(source),
        "reads": of_records(source.reads()),
        "reads(selection)": in_order(of_records(source.reads(ids))),
        "to_dict": of_columns(source.to_dict()),
        "to_dict(selection)": in_order(of_columns(source.to_dict(ids))),
        "to_pandas": of_columns(source.to_pandas().to_dict("list")),
        "to_polars": of_columns(source.to_polars().to_dict(as_series=False)),
    }
    if isinstance(source, Reader):
        routes["get_read"] = of_records(source.get_read(i) for i in ids)
        routes["get_reads"] = in_order(of_records(source.get_reads(ids)))
    return routes


def run_at(source, index):
    runs = source.run_infos
    if index >= len(runs):
        return None
    return runs[index].acquisition_id, runs[index].sample_rate


def check_every_read_names_its_run(source, paths):
    expected = source_runs(paths)
    ids = source.read_ids()
    for name, pairs in handed_out(source).items():
        assert [rid for rid, _ in pairs] == ids, name
        assert [run_at(source, index) for _, index in pairs] == expected, name


def merge(ds, out):
    """The merge a user writes: the dataset's runs in order, then its reads."""
    reads = list(ds)
    signals = [samples for _, samples in ds.get_signals(reads)]
    with Writer(str(out)) as writer:
        for info in ds.run_infos:
            writer.add_run_info(info)
        writer.add_reads(reads, signals)
    return reads, signals


def check_merge_files_every_read_under_its_run(ds, paths, out):
    reads, signals = merge(ds, out)
    assert source_runs([out]) == source_runs(paths)
    with Reader(str(out)) as merged:
        assert merged.read_ids() == [r.read_id for r in reads]
        for (_, got), want in zip(merged.get_signals(merged.reads()), signals):
            np.testing.assert_array_equal(got, want)


def test_every_read_names_its_run_in_its_file(any_built_files):
    for path in any_built_files:
        with Reader(str(path)) as reader:
            check_every_read_names_its_run(reader, [path])
            assert [r.run_info_index for r in reader] == [row["run_info_index"] for row in reads_reference(path)]


def test_every_read_names_its_run_in_the_dataset(any_built_files):
    ds = DatasetReader([str(p) for p in any_built_files])
    check_every_read_names_its_run(ds, any_built_files)


def test_batches_decoded_row_by_row_find_runs_by_acquisition_id(tmp_path):
    # Batches whose pore_type dictionary holds a value that cannot be read do
    # not bind: a dataset decodes them row by row, as its iterator and a
    # Reader's get_read always do.
    paths = build_files(LAYOUTS["three runs rotated over two batches"], tmp_path,
                        lambda i, batch: with_unread_bad_dictionary_values(batch))
    expected = source_runs(paths)
    with Reader(str(paths[0])) as reader:
        with pytest.raises(marrowfin.Pod5Error, match="Invalid field data: pore_type: String offsets out of range$"):
            reader.reads()
        assert [run_at(reader, reader.get_read(i).run_info_index) for i in reader.read_ids()] == expected
    ds = DatasetReader([str(p) for p in paths])
    for name, reads in {"iteration": list(ds), "reads": ds.reads()}.items():
        assert [run_at(ds, r.run_info_index) for r in reads] == expected, name
    assert [run_at(ds, int(i)) for i in ds.to_dict()["run_info_index"]] == expected


def test_merge_files_every_read_under_its_run(built_files, tmp_path):
    ds = DatasetReader([str(p) for p in built_files])
    check_merge_files_every_read_under_its_run(ds, built_files, tmp_path / "merged.pod5")


def test_reader_reads_keep_their_files_run_index_and_dataset_reads_decode(built_files):
    ds = DatasetReader([str(p) for p in built_files])
    by_id = {r.read_id: r for r in ds}
    for path in built_files:
        with Reader(str(path)) as single:
            reads = single.reads()
            assert [r.run_info_index for r in reads] == [row["run_info_index"] for row in reads_reference(path)]
            for read in reads:
                mine = by_id[read.read_id]
                assert single.run_infos[read.run_info_index].acquisition_id == \
                    ds.run_infos[mine.run_info_index].acquisition_id
                # A dataset read is served from its file by the dataset and
                # by that file's own reader alike.
                np.testing.assert_array_equal(ds.get_signal(mine), single.get_signal(read))
                np.testing.assert_array_equal(single.get_signal(mine), single.get_signal(read))


@pytest.fixture
def out_of_range_files(tmp_path):
    # The second file holds one run; two of its reads name runs it does not
    # hold (key 1, and key -1), while the dataset has three runs.
    first = tmp_path / "1.pod5"
    second = tmp_path / "2.pod5"
    build_pod5(first, spec_reads([0, 1], 1), [run("acq-a", 5000), run("acq-b", 4000)])
    build_pod5(second, spec_reads([0, 1, -1], 2), [run("acq-c", 3000)], read_batch_size=2)
    return first, second


def test_a_run_the_file_does_not_hold_names_no_run_of_the_dataset(out_of_range_files):
    first, second = out_of_range_files
    ds = DatasetReader([str(first), str(second)])
    assert len(ds.run_infos) == 3
    for name, pairs in handed_out(ds).items():
        assert [index for _, index in pairs] == [0, 1, 2, NO_RUN, NO_RUN], name
    # Keys outside the file's dictionary name no run of the file either.
    assert [r.run_info_index for r in Reader(str(second))] == [0, NO_RUN, NO_RUN]
    reads = list(ds)
    for read, (_, samples) in zip(reads, ds.get_signals(reads)):
        np.testing.assert_array_equal(ds.get_signal(read), samples)


# --- real files ---------------------------------------------------------------


def copy_of(read, **changes):
    fields = record_fields(read)
    fields.update(changes)
    return ReadData(**fields)


def split_with_a_shared_run(source, other_run, base):
    """Two files written from `source`'s reads: its first half under its own
    run, its second half under the same run placed after `other_run`."""
    with Reader(str(source)) as reader:
        reads, own = reader.reads(), reader.run_infos[0]
        signals = [s for _, s in reader.get_signals(reads)]
    half = len(reads) // 2
    out = []
    for k, (runs, part) in enumerate([([own], slice(0, half)), ([other_run, own], slice(half, None))]):
        path = base / f"split{k}.pod5"
        with Writer(str(path)) as writer:
            for info in runs:
                writer.add_run_info(info)
            writer.add_reads([copy_of(r, run_info_index=len(runs) - 1) for r in reads[part]], signals[part])
        out.append(path)
    return out


@pytest.fixture(params=["different runs", "a run shared by two files"])
def real_files(request, tmp_path):
    sources = real_pod5_files()
    if len(sources) < 2:
        pytest.skip("needs two real sample files")
    copies = []
    for src in sources[:2]:
        shutil.copy(src, tmp_path / src.name)
        copies.append(tmp_path / src.name)
    runs = [Reader(str(p)).run_infos[0].acquisition_id for p in copies]
    assert runs[0] != runs[1]
    if request.param == "a run shared by two files":
        other_run = Reader(str(copies[0])).run_infos[0]
        copies = [copies[0], *split_with_a_shared_run(copies[1], other_run, tmp_path)]
    return copies


def test_real_files_merge_files_every_read_under_its_run(real_files, tmp_path):
    ds = DatasetReader([str(p) for p in real_files])
    assert ds.paths == [str(p) for p in real_files]
    check_every_read_names_its_run(ds, real_files)
    check_merge_files_every_read_under_its_run(ds, real_files, tmp_path / "merged.pod5")


def test_writer_refuses_a_read_that_names_no_run(out_of_range_files, tmp_path):
    ds = DatasetReader([str(p) for p in out_of_range_files])
    reads = list(ds)
    with Writer(str(tmp_path / "out.pod5")) as writer:
        for info in ds.run_infos:
            writer.add_run_info(info)
        with pytest.raises(ValueError, match="names no run info"):
            writer.add_reads(reads[3:4], [ds.get_signal(reads[3])])
