import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

import marrowfin

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_version_and_names():
    # The version written once, found as the package metadata finds it:
    # pyproject's pattern applied to the file it names.
    provider = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["metadata"]["version"]
    source = re.search(provider["regex"], (ROOT / provider["input"]).read_text(), re.MULTILINE)
    assert source and re.fullmatch(r"\d+\.\d+\.\d+", source["value"])
    assert marrowfin.__version__ == source["value"]
    assert marrowfin.__all__[0] == "__version__"
    assert "Pod5Error" in marrowfin.__all__
    for name in marrowfin.__all__:
        assert hasattr(marrowfin, name)


def test_all_keeps_module_order():
    order = ["__version__", "Reader", "DatasetReader", "ReadData", "RunInfo", "Writer",
             "create_run_info", "Pod5Error", "KmerTable", "mad_normalize", "normalize_signal",
             "refine_signal_map", "span_statistics", "span_statistics_batch", "AnchoredReads",
             "ANCHOR_SOURCES", "MASK_SOURCES"]
    unknown = [n for n in marrowfin.__all__ if n not in order]
    assert not unknown
    assert marrowfin.__all__ == sorted(marrowfin.__all__, key=order.index)
    for name in ("__version__", "Reader", "DatasetReader", "ReadData", "RunInfo", "Pod5Error"):
        assert name in marrowfin.__all__


def test_pod5_error_type():
    err = marrowfin.Pod5Error
    assert err.__mro__ == (err, Exception, BaseException, object)
    assert err.__doc__ is None
    assert err.__module__ == "marrowfin"
    assert err.__qualname__ == "Pod5Error"


def test_module_docstring():
    assert marrowfin.__doc__ == "Python bindings for the marrowfin POD5 library."


def test_iterator_classes_are_not_module_attributes():
    assert not hasattr(marrowfin, "PyReadIterator")
    assert not hasattr(marrowfin, "PyDatasetReadIterator")


def test_module_is_abi3_and_finds_libarrow_without_env():
    assert marrowfin.__file__.endswith(".abi3.so")
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    done = subprocess.run([sys.executable, "-c", "import marrowfin; marrowfin.Reader"], env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def test_the_pool_size_is_read_at_first_use_not_at_import():
    # Importing reads no environment variable: a pool size set after the
    # import still applies when the pool is first used.
    code = (
        "import os, numpy as np, marrowfin\n"
        "os.environ['MARROWFIN_NUM_THREADS'] = '1'\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "signal = np.zeros(100_000, dtype=np.float32)\n"
        "offsets = np.arange(0, 100_001, 1_000, dtype=np.int64)\n"
        "spans = np.tile(np.array([[0, 10]], dtype=np.int64), (100, 1))\n"
        "marrowfin.span_statistics_batch(signal, offsets, spans, 1)\n"
        "print(len(os.listdir('/proc/self/task')) - before)\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "MARROWFIN_NUM_THREADS"}
    env["OPENBLAS_NUM_THREADS"] = "1"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "0"
