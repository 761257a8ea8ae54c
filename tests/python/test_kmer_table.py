import gzip
import os
import itertools

import numpy as np
import pytest
import scipy.stats

import marrowfin


def all_kmers(k):
    return ["".join(p) for p in itertools.product("ACGT", repeat=k)]


def write_table(path, pairs, newline="\n", compress=False):
    text = "".join(f"{k}\t{v}{newline}" for k, v in pairs)
    data = gzip.compress(text.encode()) if compress else text.encode()
    path.write_bytes(data)
    return path


def random_levels(k, seed=0):
    rng = np.random.default_rng(seed)
    return dict(zip(all_kmers(k), np.round(rng.normal(90, 10, size=4 ** k), 3)))


def load_error(path):
    with pytest.raises(ValueError) as info:
        marrowfin.KmerTable.from_file(path)
    return str(info.value)


def test_load_and_lookups(tmp_path):
    levels = random_levels(5)
    table = marrowfin.KmerTable.from_file(write_table(tmp_path / "t.txt", levels.items(), newline="\r\n"))
    assert table.k == 5
    assert table.get("ACGTA") == np.float32(levels["ACGTA"])
    assert table.get("acgta") == table.get("ACGTA") == table.get("ACGUA")
    out = table.extract_levels_at("ACGTACG", 2)
    assert out.dtype == np.float32 and out.shape == (7,)
    expected = [0, 0, levels["ACGTA"], levels["CGTAC"], levels["GTACG"], 0, 0]
    np.testing.assert_array_equal(out, np.array(expected, dtype=np.float32))
    single = table.extract_levels("GGGGG")
    assert np.count_nonzero(single) == 1 and single[table.dominant_base] == np.float32(levels["GGGGG"])


@pytest.mark.parametrize("k", [3, 5])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_dominant_base_is_first_argmax_of_kruskal(tmp_path, k, seed):
    rng = np.random.default_rng(seed)
    kmers = all_kmers(k)
    # Distinct levels that depend mostly on one position.
    pos = int(rng.integers(0, k))
    base_effect = {b: rng.normal(0, 5) for b in "ACGT"}
    values = [base_effect[km[pos]] + rng.normal() for km in kmers]
    table = marrowfin.KmerTable.from_file(write_table(tmp_path / "t.tsv", zip(kmers, values)))
    stored = np.array([table.get(km) for km in kmers])
    assert len(set(stored)) == len(stored)
    h = [scipy.stats.kruskal(*[stored[[km[p] == b for km in kmers]] for b in "ACGT"]).statistic for p in range(k)]
    assert table.dominant_base == int(np.argmax(h)) == pos


def test_equal_levels_give_dominant_base_zero(tmp_path):
    table = marrowfin.KmerTable.from_file(write_table(tmp_path / "t", [(km, 1.0) for km in all_kmers(3)]))
    assert table.dominant_base == 0


@pytest.mark.parametrize("name", ["t.gz", "t.GZ", "x.tsv.gz", "t.bin", "t", ".gz"])
@pytest.mark.parametrize("compress", [True, False])
def test_gzip_told_by_content_not_name(tmp_path, name, compress):
    levels = random_levels(3)
    table = marrowfin.KmerTable.from_file(str(write_table(tmp_path / name, levels.items(), compress=compress)))
    assert table.get("TTT") == np.float32(levels["TTT"])


def test_gzip_through_a_descriptor_path(tmp_path):
    levels = random_levels(3)
    path = write_table(tmp_path / "t.gz", levels.items(), compress=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        assert marrowfin.KmerTable.from_file(f"/dev/fd/{fd}").get("ACG") == np.float32(levels["ACG"])
    finally:
        os.close(fd)


def test_path_forms(tmp_path):
    path = write_table(tmp_path / "t.txt", random_levels(3).items())
    for p in [path, str(path), bytes(path)]:
        assert marrowfin.KmerTable.from_file(p).k == 3
    with pytest.raises(TypeError) as info:
        marrowfin.KmerTable.from_file(3)
    assert info.value.__notes__ == ["while processing 'path'"]
    with pytest.raises(FileNotFoundError) as info:
        marrowfin.KmerTable.from_file(tmp_path / "missing")
    assert info.value.filename == str(tmp_path / "missing")
    with pytest.raises(IsADirectoryError):
        marrowfin.KmerTable.from_file(tmp_path)
    with pytest.raises(ValueError, match="embedded null byte"):
        marrowfin.KmerTable.from_file(str(path) + "\0.ignored")


def lines_of(k, **override):
    levels = {km: 1.0 + i for i, km in enumerate(all_kmers(k))}
    levels.update(override)
    return [f"{km}\t{v}" for km, v in levels.items()]


# A line's fault is told with its line number (blank lines count).
@pytest.mark.parametrize("lines, message", [
    (lines_of(3) + ["AAC\t1\t"], "kmer table line 65: expected 2 tab-separated columns, got 3"),
    (["AAA 1.0"], "kmer table line 1: expected 2 tab-separated columns, got 1"),
    (["", "\t1.0"], "kmer table line 2: empty kmer"),
    (["AA\t1"], "kmer table line 1: even kmer length 2 (odd expected)"),
    (["AAA\t1", "AAAAA\t2"], "kmer table line 2: non-uniform kmer length: 5 vs 3"),
    (["AAA\t1", "", "AAA\t2"], "kmer table line 3: duplicate kmer: AAA"),
    (["AAA\t 1.0"], "kmer table line 1: cannot parse level ' 1.0': not a decimal number"),
    (["AAA\t"], "kmer table line 1: cannot parse level '': empty field"),
    (["AAA\t0x10"], "kmer table line 1: cannot parse level '0x10': not a decimal number"),
    (["AAA\tnan(1)"], "kmer table line 1: cannot parse level 'nan(1)': not a decimal number"),
    (["AAA\t1e"], "kmer table line 1: cannot parse level '1e': not a decimal number"),
    (["", "", ""], "empty kmer table file"),
    (lines_of(3)[:63], "kmer table has 63 entries, expected at least 64 (4^3)"),
    (lines_of(3) + ["AXA\t1"], "kmer table line 65: invalid base in kmer: AXA"),
    (["", "ANA\t1"] + lines_of(3) + ["AXA\t1"], "kmer table line 2: invalid base in kmer: ANA"),
])
def test_file_errors(tmp_path, lines, message):
    path = tmp_path / "t.txt"
    path.write_text("\n".join(lines) + "\n")
    assert load_error(path) == message


def test_level_syntax(tmp_path):
    forms = {"AAA": "+1.5", "AAC": ".5", "AAG": "5.", "AAT": "-2e1", "ACA": "INF", "ACC": "-Infinity",
             "ACG": "1e40", "ACT": "1e-50"}
    lines = lines_of(3, **forms)
    path = tmp_path / "t.txt"
    path.write_text("\n".join(lines))  # no final newline
    table = marrowfin.KmerTable.from_file(path)
    got = [table.get(k) for k in forms]
    assert got == [1.5, 0.5, 5.0, -20.0, np.inf, -np.inf, np.inf, 0.0]
    nan_path = tmp_path / "n.txt"
    nan_path.write_text("\n".join(lines_of(3, AAA="NaN")))
    assert np.isnan(marrowfin.KmerTable.from_file(nan_path).get("AAA"))


def test_invalid_utf8_line(tmp_path):
    path = tmp_path / "t.txt"
    path.write_bytes(b"AAA\t1\n\xff\xfe\t2\n")
    assert load_error(path) == "kmer table line 2: not valid UTF-8"


def test_upper_and_lower_twin_later_line_wins(tmp_path):
    lines = lines_of(3) + ["AAu\t99.5"]  # differs from AAT as text, same index
    path = tmp_path / "t.txt"
    path.write_text("\n".join(lines) + "\n")
    assert marrowfin.KmerTable.from_file(path).get("AAT") == 99.5


def test_k_33_is_refused_before_allocating(tmp_path):
    path = tmp_path / "t.txt"
    path.write_text("A" * 33 + "\t1.0\n")
    assert "too long" in load_error(path)
    path.write_text("A" * 17 + "\t1.0\n")
    assert load_error(path) == "kmer table has 1 entries, expected at least 17179869184 (4^17)"


@pytest.mark.parametrize("call, message", [
    (lambda t: t.get("ACGT"), "kmer length 4 != expected 5"),
    (lambda t: t.get("ACGNA"), "kmer contains invalid base"),
    (lambda t: t.extract_levels("ACGT"), "sequence length 4 < kmer size 5"),
    (lambda t: t.extract_levels_at("ACGTAC", 5), "centre 5 outside kmer of size 5"),
    (lambda t: t.extract_levels_at("ACGTACN", 0), "invalid base at position 6"),
    (lambda t: t.extract_levels_at("NCGTACA", 0), "invalid base at position 0"),
])
def test_lookup_errors(tmp_path, call, message):
    table = marrowfin.KmerTable.from_file(write_table(tmp_path / "t", random_levels(5).items()))
    with pytest.raises(ValueError) as info:
        call(table)
    assert str(info.value) == message


def test_class_surface(tmp_path):
    with pytest.raises(TypeError, match=r"^cannot create 'marrowfin.KmerTable' instances$"):
        marrowfin.KmerTable()
    assert marrowfin.KmerTable.__doc__ == "A kmer level table loaded from a `kmer\\tlevel` file (gzip supported)."
    table = marrowfin.KmerTable.from_file(write_table(tmp_path / "t", random_levels(3).items()))
    with pytest.raises(OverflowError) as info:
        table.extract_levels_at("ACG", -1)
    assert info.value.__notes__ == ["while processing 'centre'"]
    with pytest.raises(AttributeError):
        table.k = 4
    assert marrowfin.KmerTable.get.__text_signature__ == "($self, kmer)"
    assert marrowfin.KmerTable.extract_levels_at.__text_signature__ == "($self, seq, centre)"
    assert marrowfin.KmerTable.from_file.__text_signature__ == "(path)"


def test_gzip_multi_member_and_truncated(tmp_path):
    levels = list(random_levels(3).items())
    text = "".join(f"{k}\t{v}\n" for k, v in levels)
    path = tmp_path / "t.gz"
    path.write_bytes(gzip.compress(text[:200].encode()) + gzip.compress(text[200:].encode()))
    assert marrowfin.KmerTable.from_file(path).get("TTT") == np.float32(levels[-1][1])
    path.write_bytes(gzip.compress(text.encode())[:-30])
    assert "gzip" in load_error(path)


def test_fifo_without_writer_does_not_hang(tmp_path):
    fifo = tmp_path / "levels.txt"
    os.mkfifo(fifo)
    assert load_error(fifo) == "empty kmer table file"
