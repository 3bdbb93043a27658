"""What a caller sees of the module surface: docstring, Device, exception classes, argument refusals."""

import copy
import importlib
import pathlib
import pickle
import subprocess
import sys

import pytest

import _vyn_core as m
from pace import slowed

DOC = "VYN Runtime C++ Core - High-performance ML inference engine v2.0.2"


def test_module_docstring():
    assert m.__doc__ == DOC


def test_public_names_in_registration_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == [
        "Device", "CPU", "CUDA", "AUTO", "BenchmarkResult", "Engine", "ModelLoader",
        "compress_data", "decompress_data", "get_version", "get_build_info", "get_supported_devices",
        "get_supported_operators", "set_num_threads", "get_num_threads", "clear_cache", "get_memory_usage",
        "VYNException", "LoaderException", "EngineException",
        "VERSION", "BUILD_DATE", "CUDA_AVAILABLE", "COMPRESSION_AVAILABLE", "CRYPTO_AVAILABLE",
    ]


@pytest.mark.parametrize("cls", [m.Device, m.Engine, m.BenchmarkResult, m.ModelLoader,
                                 m.VYNException, m.LoaderException, m.EngineException])
def test_every_class_reports_the_module(cls):
    assert cls.__module__ == "_vyn_core"


class TestDevice:
    def test_members_exported_to_module_scope_are_the_same_objects(self):
        assert m.CPU is m.Device.CPU and m.CUDA is m.Device.CUDA and m.AUTO is m.Device.AUTO

    @pytest.mark.parametrize("member, value", [(m.Device.CPU, 0), (m.Device.CUDA, 1), (m.Device.AUTO, 2)])
    def test_values_and_no_equality_with_ints(self, member, value):
        assert int(member) == value and member.value == value
        assert member != value
        assert m.Device(value) == member

    def test_equality_hashing_and_pickling_within_the_enumeration(self):
        assert m.Device.CPU != m.Device.AUTO
        assert {m.Device.CPU: "a"}[m.Device(0)] == "a"
        assert pickle.loads(pickle.dumps(m.Device.CUDA)) == m.Device.CUDA
        assert m.Device.AUTO.name == "AUTO"

    # The enumeration takes any signed 32-bit value; engines name what is not a member AUTO.
    @pytest.mark.parametrize("value", [3, -1, 2**31 - 1, -(2**31)])
    def test_a_value_beyond_the_members_is_a_device_that_engines_report_as_auto(self, value, model_path):
        device = m.Device(value)
        assert int(device) == value and device.name == "???"
        engine = m.Engine(device)
        engine.load_model(model_path)
        assert engine.get_device() == device
        assert engine.get_model_info().endswith("\nDevice: AUTO\nOperators: 3")

    @pytest.mark.parametrize("value", [2**31, -(2**31) - 1])
    def test_a_value_beyond_32_bits_is_refused(self, value):
        with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
            m.Device(value)

    @pytest.mark.parametrize("call", [
        lambda: m.Engine(),
        lambda: m.Engine(0),
        lambda: m.Engine(None),
        lambda: m.Engine(device=m.Device.CPU),
        lambda: m.Engine(m.Device.CPU, m.Device.CPU),
    ])
    def test_engine_is_constructed_only_from_one_positional_device(self, call):
        with pytest.raises(TypeError):
            call()

    @pytest.mark.parametrize("device", [m.Device.CPU, m.Device.CUDA, m.Device.AUTO])
    def test_engine_keeps_its_device(self, device):
        engine = m.Engine(device)
        assert engine.get_device() == device
        assert engine.is_model_loaded() is False


class TestExceptions:
    @pytest.mark.parametrize("cls", [m.VYNException, m.LoaderException, m.EngineException])
    def test_direct_subclasses_of_exception(self, cls):
        assert cls.__bases__ == (Exception,)
        assert cls.__name__ == cls.__qualname__

    def test_engine_failure_is_engine_exception_not_vyn_exception(self):
        with pytest.raises(m.EngineException) as info:
            m.Engine(m.CPU).run([[0.0] * 10])
        assert str(info.value) == "Engine Error: No model loaded"
        assert info.value.args == ("Engine Error: No model loaded",)
        assert not isinstance(info.value, m.VYNException)


# An instance made by __new__ alone has no C++ object; every use of it must be refused. Each
# case runs in its own process, since the unguarded library dispatched into raw storage: crashes,
# or garbage read back (a loaded flag, a device that is none of the three).
UNINITIALIZED = """
import sys
import _vyn_core as m
cls, member, args = getattr(m, sys.argv[1]), sys.argv[2], eval(sys.argv[3])
obj = cls.__new__(cls)
try:
    value = getattr(obj, member)
    value(*args) if callable(value) else value
except ValueError as e:
    print(e)
"""


@pytest.mark.parametrize("cls, member, args", [
    ("Engine", "load_model", "['missing.vyn']"),
    ("Engine", "run", "[[[0.0] * 10]]"),
    ("Engine", "benchmark", "[[[0.0] * 10], 1]"),
    ("Engine", "get_device", "[]"),
    ("Engine", "is_model_loaded", "[]"),
    ("Engine", "get_model_info", "[]"),
    *[("BenchmarkResult", field, "[]") for field in ("mean_time_ms", "std_time_ms", "min_time_ms", "max_time_ms")],
    *[("Device", member, "[]") for member in ("value", "name", "__int__", "__repr__", "__hash__")],
])
def test_an_instance_made_without_its_constructor_is_refused(cls, member, args):
    done = subprocess.run([sys.executable, "-c", UNINITIALIZED, cls, member, args], capture_output=True, text=True,
                          timeout=slowed(60))
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"uninitialized _vyn_core.{cls} object: it was created without its constructor\n"


@pytest.mark.parametrize("copy_of", [copy.copy, copy.deepcopy, pickle.dumps])
def test_engines_and_results_are_never_copied(engine, copy_of):
    for obj in (engine, engine.benchmark([[0.0] * 10], 1), m.Engine.__new__(m.Engine)):
        with pytest.raises(TypeError, match=f"^cannot pickle '_vyn_core.{type(obj).__name__}' object$"):
            copy_of(obj)


def test_an_engine_is_never_made_for_a_device_made_without_its_constructor():
    # The device's value was whatever its storage held, and the engine took it.
    with pytest.raises(ValueError, match=r"^uninitialized _vyn_core.Device object: it was created without its "
                                         r"constructor$"):
        m.Engine(m.Device.__new__(m.Device))
    device = m.Device.__new__(m.Device)
    device.__init__(1)
    assert m.Engine(device).get_device() == m.CUDA


def test_an_engine_made_by_new_works_once_initialized(model_path):
    engine = m.Engine.__new__(m.Engine)
    engine.__init__(m.CUDA)
    engine.load_model(model_path)
    assert engine.get_device() == m.CUDA and len(engine.run([[0.0] * 10])) == 1


@pytest.mark.parametrize("call", [
    pytest.param(lambda: m.BenchmarkResult(), id="BenchmarkResult()"),
    pytest.param(lambda: m.ModelLoader(), id="ModelLoader()"),
    pytest.param(lambda: m.ModelLoader.validate_file(pathlib.Path("x.vyn")), id="path object"),
    pytest.param(lambda: m.ModelLoader.validate_file(None), id="None path"),
    pytest.param(lambda: m.ModelLoader.validate_file("\udcff.vyn"), id="lone surrogate"),
    pytest.param(lambda: m.Engine(m.CPU).run("abc"), id="run(str)"),
    pytest.param(lambda: m.Engine(m.CPU).run([["a"] * 10]), id="run(str items)"),
    pytest.param(lambda: m.Engine(m.CPU).benchmark([[0.0] * 10], 1.0), id="float num_runs"),
    pytest.param(lambda: m.Engine(m.CPU).benchmark([[0.0] * 10], 2**31), id="num_runs 2**31"),
    pytest.param(lambda: m.Engine(m.CPU).load_model(pathlib.Path("x.vyn")), id="load_model(Path)"),
    pytest.param(lambda: m.compress_data(bytearray(b"abc"), 0), id="bytearray data"),
    pytest.param(lambda: m.compress_data(memoryview(b"abc"), 0), id="memoryview data"),
    pytest.param(lambda: m.compress_data("abc", 0), id="str data"),
    pytest.param(lambda: m.compress_data(b"abc", -1), id="negative type"),
    pytest.param(lambda: m.compress_data(b"abc", 2**32), id="type 2**32"),
    pytest.param(lambda: m.compress_data(b"abc", 1.0), id="float type"),
    pytest.param(lambda: m.decompress_data(b"abc", 0, -1), id="negative size"),
    pytest.param(lambda: m.decompress_data(b"abc", 0, 2**64), id="size 2**64"),
    pytest.param(lambda: m.set_num_threads(2**31), id="threads 2**31"),
    pytest.param(lambda: m.set_num_threads(1.5), id="float threads"),
    pytest.param(lambda: m.get_version(1), id="extra argument"),
    pytest.param(lambda: m.set_num_threads(threads=1), id="unknown keyword"),
])
def test_arguments_refused_by_the_conversion(call):
    with pytest.raises(TypeError):
        call()


def test_run_refuses_a_str_before_the_model_check(model_path):
    engine = m.Engine(m.CPU)
    engine.load_model(model_path)
    with pytest.raises(TypeError):
        engine.run("0123456789")


@pytest.mark.parametrize("func, docstring", [
    (m.set_num_threads, "Set number of threads for CPU operations"),
    (m.get_version, "Get C++ core version"),
    (m.ModelLoader.validate_file, "Validate VYN file format"),
    (m.Engine.load_model, "Load VYN model from file path"),
    (m.Engine.benchmark, "Benchmark model performance"),
])
def test_docstrings_follow_the_rendered_signature(func, docstring):
    lines = func.__doc__.splitlines()
    assert lines[0].startswith(func.__name__ + "(")
    assert lines[-1] == docstring


def test_set_num_threads_signature():
    assert m.set_num_threads.__doc__.splitlines()[0] == (
        "set_num_threads(num_threads: typing.SupportsInt | typing.SupportsIndex) -> None")
    assert m.Engine.benchmark.__doc__.splitlines()[0].endswith(
        "num_runs: typing.SupportsInt | typing.SupportsIndex = 100) -> _vyn_core.BenchmarkResult")


def test_reimport_returns_the_same_module_objects():
    engine_cls = m.Engine
    del sys.modules["_vyn_core"]
    try:
        again = importlib.import_module("_vyn_core")
        assert again.Engine is engine_cls
    finally:
        sys.modules["_vyn_core"] = m


def test_import_in_a_fresh_interpreter():
    out = subprocess.run([sys.executable, "-c", "import _vyn_core as m; print(m.__doc__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == DOC
