import copy
import os
import pathlib
import pickle
import re
import subprocess
import sys
import tomllib

import numpy as np
import pytest

import marrowfin
from tools.fixtures.pod5_builder import ReadSpec, build_pod5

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


@pytest.fixture(scope="module")
def classes(tmp_path_factory):
    """Every class of the module by name, the two iterator classes taken from instances."""
    path = build_pod5(tmp_path_factory.mktemp("classes") / "one.pod5", [ReadSpec(signal=np.arange(10))]).path
    found = {name: getattr(marrowfin, name) for name in
             ("Reader", "DatasetReader", "ReadData", "RunInfo", "Writer", "KmerTable", "AnchoredReads")}
    found["PyReadIterator"] = type(iter(marrowfin.Reader(path)))
    found["PyDatasetReadIterator"] = type(iter(marrowfin.DatasetReader(path)))
    return found


CLASS_NAMES = ["Reader", "DatasetReader", "ReadData", "RunInfo", "Writer", "KmerTable", "AnchoredReads",
               "PyReadIterator", "PyDatasetReadIterator"]


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_every_class_reports_the_module_and_cannot_be_changed(classes, name):
    cls = classes[name]
    assert (cls.__module__, cls.__qualname__) == ("marrowfin", name)
    # A replaced __new__ could make an instance whose value was never built.
    with pytest.raises(TypeError, match=f"^cannot set '__new__' attribute of immutable type 'marrowfin.{name}'$"):
        cls.__new__ = staticmethod(lambda c, *a: object.__new__(c))
    with pytest.raises(TypeError, match="immutable type"):
        cls.extra = 1
    with pytest.raises(TypeError, match="immutable type"):
        del cls.__doc__
    with pytest.raises(TypeError, match=rf"^object.__new__\(marrowfin.{name}\) is not safe"):
        object.__new__(cls)
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", ["KmerTable", "PyReadIterator", "PyDatasetReadIterator"])
def test_classes_that_cannot_be_called_name_the_module(classes, name):
    with pytest.raises(TypeError, match=f"^cannot create 'marrowfin.{name}' instances$"):
        classes[name]()


def test_copying_and_pickling_are_refused_naming_the_module():
    read = marrowfin.ReadData("00000000-0000-4000-8000-000000000000")
    with pytest.raises(TypeError, match=r"^cannot pickle 'marrowfin.ReadData' object$"):
        pickle.dumps(read)
    with pytest.raises(TypeError, match=r"^cannot pickle 'marrowfin.RunInfo' object$"):
        copy.copy(marrowfin.create_run_info("acq"))


def test_numpy_is_imported_with_the_module_and_no_call_imports_anything(tmp_path):
    # A call that imported numpy would hold the import lock while it did,
    # and a child forked meanwhile would wait for it forever.
    path = build_pod5(tmp_path / "a.pod5", [ReadSpec(signal=np.arange(20000) % 300) for _ in range(3)]).path
    code = (
        "import sys, marrowfin\n"
        "assert 'numpy' in sys.modules, 'marrowfin did not import numpy'\n"
        "class Recorder:\n"
        "    def __init__(self): self.names = []\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        self.names.append(name)\n"
        "recorder = Recorder()\n"
        "sys.meta_path.insert(0, recorder)\n"
        "r = marrowfin.Reader(sys.argv[1])\n"
        "reads = r.reads()\n"
        "r.get_signal(reads[0]); r.get_signal_pa(reads[0]); r.get_signals(reads); r.get_signals_pa(reads)\n"
        "d = marrowfin.DatasetReader(sys.argv[1])\n"
        "d.get_signal(reads[0]); d.get_signals(reads)\n"
        "print(recorder.names)\n"
    )
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
