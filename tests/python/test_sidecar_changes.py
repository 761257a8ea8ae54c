"""A sidecar changed while readers and datasets are open: every lookup made
after the change uses the sidecar as it is now, through readers and datasets
opened before the change as through new ones."""
import os
import threading
import time
import uuid

import numpy as np
import pytest

import marrowfin
from marrowfin import DatasetReader, ReadData, Reader
from tools.fixtures import pod5_builder as pb
from tools.fixtures import sidecar_builder as sb

SWAPPED = "points at batch 0 row 1"
STALE = "does not match this POD5 file"


def make_reads(n, seed=0):
    rng = np.random.default_rng(seed)
    return [pb.ReadSpec(read_id=str(uuid.UUID(int=int(rng.integers(1, 2**62)) << 64 | i)), read_number=i,
                        channel=i + 1, signal=rng.integers(-500, 500, size=int(rng.integers(1, 300))).astype(np.int16))
            for i in range(n)]


@pytest.fixture
def pod5(tmp_path):
    return pb.build_pod5(tmp_path / "a.pod5", make_reads(9), read_batch_size=[4, 0, 5], signal_batch_size=2)


def sidecar_bytes(pod5, state):
    """The bytes of a sidecar in `state`: "good", "swapped" (reads 0 and 1
    trade places), "stale" (bound to another size), "labelled" (good, with a
    label column: another size). Made before any sidecar lies at the path."""
    entries = sb.index_of(pod5.path)
    path = sb.sidecar_path(pod5.path)
    assert not path.exists()
    if state == "swapped":
        entries[0], entries[1] = (entries[0][0], 0, 1), (entries[1][0], 0, 0)
    extra = {"marrowfin:pod5_size": "1"} if state == "stale" else None
    labels = {"kind": {e[0]: "x" for e in entries}} if state == "labelled" else None
    sb.write_per_file(pod5.path, entries=entries, extra=extra, labels=labels)
    data = path.read_bytes()
    path.unlink()
    return data


def put_by_rename(pod5, data):
    tmp = sb.sidecar_path(pod5.path).with_suffix(".incoming")
    tmp.write_bytes(data)
    os.replace(tmp, sb.sidecar_path(pod5.path))


def rewrite_in_place(pod5, data):
    time.sleep(0.05)  # past the file system's time-stamp resolution: the size may stay
    with open(sb.sidecar_path(pod5.path), "r+b") as f:
        f.write(data)
        f.truncate()


def change_directory_of(pod5):
    """Another file created and removed beside the sidecar."""
    other = pod5.path.parent / "other-file"
    other.touch()
    other.unlink()


def rewrite_in_place_then_change_directory(pod5, data):
    # A rewrite in place changes no entry of the directory: it is seen once
    # the directory changes for another reason.
    rewrite_in_place(pod5, data)
    change_directory_of(pod5)


# Each change is given the bytes of every sidecar state.
CHANGES = {
    "rebuilt": lambda pod5, made: Reader(str(pod5.path)).build_index(),
    "removed": lambda pod5, made: sb.sidecar_path(pod5.path).unlink(),
    "replaced by a good one": lambda pod5, made: put_by_rename(pod5, made["good"]),
    "rewritten in place, same size": lambda pod5, made: rewrite_in_place_then_change_directory(pod5, made["good"]),
    "rewritten in place, labelled": lambda pod5, made: rewrite_in_place_then_change_directory(pod5, made["labelled"]),
    "swapped put in place": lambda pod5, made: put_by_rename(pod5, made["swapped"]),
    "stale put in place": lambda pod5, made: put_by_rename(pod5, made["stale"]),
}


def every_state(pod5):
    return {state: sidecar_bytes(pod5, state) for state in ("good", "swapped", "stale", "labelled")}


# (sidecar before, change, what lookups of read 0 give after: None finds it,
# else the refusal's text).
CASES = [
    ("swapped", "rebuilt", None),
    ("swapped", "removed", None),
    ("swapped", "replaced by a good one", None),
    ("swapped", "rewritten in place, same size", None),
    ("swapped", "rewritten in place, labelled", None),
    ("stale", "rebuilt", None),
    (None, "swapped put in place", SWAPPED),
    (None, "stale put in place", STALE),
    ("good", "swapped put in place", SWAPPED),
    ("good", "removed", None),
]

# Lookups of one read by id: each gives the read numbers found.
READER_ROUTES = {
    "get_read": lambda r, rid: [r.get_read(rid).read_number],
    "reads(selection)": lambda r, rid: [x.read_number for x in r.reads(selection=[rid])],
    "to_pandas(selection)": lambda r, rid: list(r.to_pandas(selection=[rid]).read_number),
}
DATASET_ROUTES = {
    "reads(selection)": lambda ds, rid: [x.read_number for x in ds.reads(selection=[rid])],
    "to_pandas(selection)": lambda ds, rid: list(ds.to_pandas(selection=[rid]).read_number),
    "to_dict(selection)": lambda ds, rid: list(ds.to_dict(selection=[rid])["read_number"]),
}


def expect(lookup, refusal):
    if refusal is None:
        assert lookup() == [0]
    else:
        with pytest.raises(marrowfin.Pod5Error, match=refusal):
            lookup()


def outcome_of(state):
    return {None: None, "good": None, "swapped": SWAPPED, "stale": STALE}[state]


def every_lookup(pod5, readers, datasets):
    rid = pod5.reads[0].read_id
    for r in readers:
        for route in READER_ROUTES.values():
            yield lambda route=route, r=r: route(r, rid)
    for ds in datasets:
        for route in DATASET_ROUTES.values():
            yield lambda route=route, ds=ds: route(ds, rid)


@pytest.mark.parametrize("before, change, after", CASES, ids=[f"{b}-{c}" for b, c, _ in CASES])
def test_lookups_after_a_change_use_the_sidecar_as_it_is_now(pod5, before, change, after):
    made = every_state(pod5)
    if before is not None:
        sb.sidecar_path(pod5.path).write_bytes(made[before])
    entered = Reader(str(pod5.path)).__enter__()  # its index taken at once
    old = [entered, Reader(str(pod5.path))], [DatasetReader([str(pod5.path)])]
    for lookup in every_lookup(pod5, *old):
        expect(lookup, outcome_of(before))
    CHANGES[change](pod5, made)
    new = [Reader(str(pod5.path))], [DatasetReader([str(pod5.path)]), DatasetReader(str(pod5.path.parent))]
    for lookup in every_lookup(pod5, old[0] + new[0], old[1] + new[1]):
        expect(lookup, after)


def settle():
    """Past the time within which a directory's times cannot prove that no
    entry changed since: from here on, readers skip the sidecars' own looks
    while their directories stay as they were."""
    time.sleep(1.2)


def outcomes(ds, ids):
    def outcome(rid):
        try:
            return [x.read_number for x in ds.reads(selection=[rid])]
        except marrowfin.Pod5Error as e:
            return str(e)
    return [outcome(rid) for rid in ids]


def test_changes_in_directories_whose_times_are_settled_are_seen(tmp_path):
    # Each case in a directory of its own, all settled at once; one dataset
    # spans them all, and answers as one opened after the changes.
    cases = []
    for k, (before, change, after) in enumerate(CASES):
        (tmp_path / str(k)).mkdir()
        pod5 = pb.build_pod5(tmp_path / str(k) / "a.pod5", make_reads(9, seed=k), read_batch_size=[4, 0, 5],
                             signal_batch_size=2)
        made = every_state(pod5)
        if before is not None:
            sb.sidecar_path(pod5.path).write_bytes(made[before])
        cases.append((pod5, made, before, change, after))
    settle()
    paths, ids = [str(c[0].path) for c in cases], [c[0].reads[0].read_id for c in cases]
    spanning = DatasetReader(paths)
    outcomes(spanning, ids)
    opened = []
    for pod5, made, before, change, after in cases:
        entered = Reader(str(pod5.path)).__enter__()
        old = [entered, Reader(str(pod5.path))], [DatasetReader([str(pod5.path)])]
        for lookup in every_lookup(pod5, *old):
            expect(lookup, outcome_of(before))
        opened.append(old)
    for (pod5, made, before, change, after), old in zip(cases, opened):
        CHANGES[change](pod5, made)
        for lookup in every_lookup(pod5, *old):
            expect(lookup, after)
    assert outcomes(spanning, ids) == outcomes(DatasetReader(paths), ids)


def test_a_sidecar_rewritten_in_place_is_seen_once_its_directory_changes(pod5):
    made = every_state(pod5)
    sb.sidecar_path(pod5.path).write_bytes(made["swapped"])
    settle()
    readers, datasets = [Reader(str(pod5.path))], [DatasetReader([str(pod5.path)])]
    for lookup in every_lookup(pod5, readers, datasets):
        expect(lookup, SWAPPED)
    rewrite_in_place(pod5, made["good"])
    # The directory proves its sidecars unchanged: not looked at.
    for lookup in every_lookup(pod5, readers, datasets):
        expect(lookup, SWAPPED)
    change_directory_of(pod5)
    for lookup in every_lookup(pod5, readers, datasets):
        expect(lookup, None)


def test_a_sidecar_reached_through_a_link_is_seen_replaced_in_another_directory(pod5, tmp_path):
    made = every_state(pod5)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kept.p5s").write_bytes(made["swapped"])
    sb.sidecar_path(pod5.path).symlink_to(elsewhere / "kept.p5s")
    settle()
    readers, datasets = [Reader(str(pod5.path))], [DatasetReader([str(pod5.path)])]
    for lookup in every_lookup(pod5, readers, datasets):
        expect(lookup, SWAPPED)
    (elsewhere / "incoming").write_bytes(made["good"])
    os.replace(elsewhere / "incoming", elsewhere / "kept.p5s")
    for lookup in every_lookup(pod5, readers, datasets):
        expect(lookup, None)


def test_the_dataset_of_the_report_finds_the_read_once_build_index_mended_the_sidecar(pod5):
    sb.sidecar_path(pod5.path).write_bytes(sidecar_bytes(pod5, "swapped"))
    rid = pod5.reads[0].read_id
    with DatasetReader([str(pod5.path)]) as before:
        with pytest.raises(marrowfin.Pod5Error, match=r"rebuild it with `Reader\.build_index\(\)`"):
            before.reads(selection=[rid])
        Reader(str(pod5.path)).build_index()
        with DatasetReader([str(pod5.path)]) as after:
            assert [x.read_number for x in after.reads(selection=[rid])] == [0]
        assert [x.read_number for x in before.reads(selection=[rid])] == [0]


def flip_a_bit_of(pod5, k):
    entries = sb.index_of(pod5.path)
    rid, b, r = entries[k]
    entries[k] = (bytes([rid[0] ^ 1]) + rid[1:], b, r)
    sb.write_per_file(pod5.path, entries=entries)


def test_a_record_made_by_hand_is_routed_by_the_ids_of_the_sidecar_as_it_is_now(pod5):
    # One id's bit flipped: the dataset's routing map, made from the loaded
    # index, lacks the read, and the miss tells the sidecar is at fault.
    flip_a_bit_of(pod5, 2)
    stored = pod5.reads[2]
    with Reader(str(pod5.path)) as r:
        rows = [x for x in r if x.read_id == stored.read_id][0].signal_rows
    made = ReadData(stored.read_id, signal_rows=rows)
    ds = DatasetReader([str(pod5.path)])
    with pytest.raises(marrowfin.Pod5Error, match="rebuild it"):
        ds.get_signal(made)
    Reader(str(pod5.path)).build_index()
    assert ds.get_signal(made).tolist() == stored.signal.tolist()
    assert [s.tolist() for _, s in ds.get_signals([made])] == [stored.signal.tolist()]


@pytest.mark.parametrize("change", ["rebuilt", "removed"])
def test_a_read_count_claimed_by_a_changed_sidecar_is_not_kept(pod5, change):
    # Batches of 4, 0 and 5 reads: a claim of 13 fits the first and last
    # batches and is refused by the empty one.
    sb.write_per_file(pod5.path, read_count=13)
    r, ds = Reader(str(pod5.path)), DatasetReader([str(pod5.path)])
    for count in (lambda: len(r), lambda: len(ds), lambda: ds.read_count):
        with pytest.raises(marrowfin.Pod5Error, match="claims 4 rows"):
            count()
    CHANGES[change](pod5, None)
    assert (len(r), len(ds), ds.read_count) == (9, 9, 9)


@pytest.mark.parametrize("change", ["rebuilt", "removed"])
def test_signal_rows_located_by_a_changed_sidecar_are_located_afresh(pod5, change):
    # Signal batches of 2, 2, 2, 2 and 1 rows; the hints' first and last
    # agree, the middle ones do not.
    sb.write_per_file(pod5.path, signal_batch_rows="1x2,3x3,1x1")
    r, ds = Reader(str(pod5.path)), DatasetReader([str(pod5.path)])
    late = [x for x in r][-1], [x for x in ds][-1]
    with pytest.raises(marrowfin.Pod5Error):
        r.get_signal(late[0])
    with pytest.raises(marrowfin.Pod5Error):
        ds.get_signal(late[1])
    CHANGES[change](pod5, None)
    want = pod5.reads[-1].signal.tolist()
    assert r.get_signal(late[0]).tolist() == want
    assert ds.get_signal(late[1]).tolist() == want
    assert [r.get_signal(x).tolist() for x in r] == [x.signal.tolist() for x in pod5.reads]


def test_lookups_racing_with_changes_see_either_sidecar(pod5):
    made = every_state(pod5)
    good, swapped = made["good"], made["swapped"]
    path = sb.sidecar_path(pod5.path)
    path.write_bytes(good)
    r, ds = Reader(str(pod5.path)), DatasetReader([str(pod5.path)])
    rid = pod5.reads[0].read_id
    stop = threading.Event()
    seen, faults = set(), []

    def look(lookup):
        while not stop.is_set():
            try:
                seen.add(tuple(lookup()))
            except marrowfin.Pod5Error as e:
                if SWAPPED not in str(e) and "changed while" not in str(e):
                    faults.append(e)
                seen.add("refused")

    threads = [threading.Thread(target=look, args=(f,)) for f in (
        lambda: [r.get_read(rid).read_number], lambda: [x.read_number for x in ds.reads(selection=[rid])])]
    for t in threads:
        t.start()
    try:
        for k in range(200):
            tmp = path.with_suffix(".incoming")
            tmp.write_bytes(swapped if k % 2 == 0 else good)
            os.replace(tmp, path)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not faults
    assert seen <= {(0,), "refused"}
    path.write_bytes(good)
    assert r.get_read(rid).read_number == 0
    assert [x.read_number for x in ds.reads(selection=[rid])] == [0]


def damaged_bytes(pod5, state):
    """Sidecars damaged in what they claim beside the index: a flipped id
    bit, a read count of 13 (batches of 4, 0 and 5 reads), signal row
    counts whose middle is wrong (batches of 2, 2, 2, 2 and 1 rows)."""
    entries = sb.index_of(pod5.path)
    kw = {}
    if state == "flipped":
        rid, b, r = entries[2]
        entries[2] = (bytes([rid[0] ^ 1]) + rid[1:], b, r)
    if state == "claim":
        kw["read_count"] = 13
    if state == "hints":
        kw["signal_batch_rows"] = "1x2,3x3,1x1"
    path = sb.sidecar_path(pod5.path)
    sb.write_per_file(pod5.path, entries=entries, **kw)
    data = path.read_bytes()
    path.unlink()
    return data


def every_answer(pod5, r, ds):
    """What every route gives: the outcome of each call, a refusal as its text."""
    def outcome(call):
        try:
            return call()
        except (marrowfin.Pod5Error, ValueError, KeyError) as e:
            return f"{type(e).__name__}: {e}"
    ids = [x.read_id for x in pod5.reads] + [str(uuid.UUID(int=7))]
    made = [ReadData(x.read_id, signal_rows=x.signal_rows) for x in Reader(str(pod5.path))]
    return {
        "len": [outcome(lambda: len(r)), outcome(lambda: len(ds))],
        "get_read": [outcome(lambda: r.get_read(i).read_number) for i in ids],
        "reads": [outcome(lambda: [x.read_number for x in src.reads(selection=[i])]) for i in ids for src in (r, ds)],
        "signals": [outcome(lambda: r.get_signal(x).tolist()) for x in made if x.read_id != ids[2]],
        "routed": [outcome(lambda: ds.get_signal(x).tolist()) for x in made],
    }


STATES = ["none", "good", "swapped", "flipped", "claim", "hints"]


@pytest.mark.parametrize("before, after", [(b, a) for b in STATES for a in STATES if a != b])
def test_readers_opened_before_a_change_answer_as_readers_opened_after(pod5, before, after):
    made = {s: sidecar_bytes(pod5, s) for s in ("good", "swapped")}
    made.update({s: damaged_bytes(pod5, s) for s in ("flipped", "claim", "hints")})
    path = sb.sidecar_path(pod5.path)
    if before != "none":
        path.write_bytes(made[before])
    r, ds = Reader(str(pod5.path)), DatasetReader([str(pod5.path)])
    every_answer(pod5, r, ds)  # every cache filled beside the first sidecar
    if after == "none":
        path.unlink()
    else:
        put_by_rename(pod5, made[after])
    assert every_answer(pod5, r, ds) == every_answer(pod5, Reader(str(pod5.path)), DatasetReader([str(pod5.path)]))
