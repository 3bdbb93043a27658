"""The checked-in type stub matches the built module, departs from its rendering only where the
module takes more than it renders, and is installed with it."""

import ast
import importlib.util
import pathlib
import re
import subprocess
import sys

import pytest

import _vyn_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECKED_IN = ROOT / "_vyn_core.pyi"

# The arguments the stub types otherwise than the module renders them: iterators, dict views and
# arrays for a batch, bytes for a path, the device of Engine by position only, and integers as
# SupportsIndex.
WIDENED = {
    "Device.__init__": ("value",),
    "Device.__setstate__": ("state",),
    "Engine.__init__": ("arg0",),
    "Engine.run": ("inputs",),
    "Engine.run_into": ("inputs", "out"),
    "Engine.benchmark": ("inputs", "num_runs"),
    "Engine.load_model": ("path",),
    "ModelLoader.get_file_info": ("path",),
    "ModelLoader.inspect_model": ("path",),
    "ModelLoader.validate_file": ("path",),
    "compress_data": ("compression_type",),
    "decompress_data": ("compression_type", "uncompressed_size"),
    "set_num_threads": ("num_threads",),
}


@pytest.fixture(scope="module")
def make_stub():
    pytest.importorskip("pybind11_stubgen", reason="pybind11-stubgen (test group) is not installed")
    spec = importlib.util.spec_from_file_location("make_stub", ROOT / "tools" / "make_stub.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.rendering = module.rendered()
    return module


def test_checked_in_stub_matches_the_built_module(make_stub):
    assert make_stub.widen(make_stub.rendering) == CHECKED_IN.read_text(encoding="utf-8"), "stale stub: run make stub"


def functions(tree):
    """Every function of the stub by qualified name, with the module's other statements."""
    found, rest = {}, []
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            found.update((f"{node.name}.{f.name}", f) for f in node.body if isinstance(f, ast.FunctionDef))
        elif isinstance(node, ast.FunctionDef):
            found[node.name] = node
        else:
            rest.append(node)
    return found, rest


def test_stub_departs_from_the_rendering_only_in_the_widened_arguments(make_stub):
    rendered, rendered_rest = functions(ast.parse(make_stub.rendering))
    stub, stub_rest = functions(ast.parse(CHECKED_IN.read_text(encoding="utf-8")))
    assert stub.keys() == rendered.keys()
    differing = {name for name in stub if ast.dump(stub[name]) != ast.dump(rendered[name])}
    assert differing == WIDENED.keys()

    for name, arguments in WIDENED.items():
        signature, original = stub[name].args, rendered[name].args
        # Undo the widening: the arguments back among the ordinary ones, with their rendered types.
        signature.args[:0], signature.posonlyargs = signature.posonlyargs, []
        for argument in arguments:
            widened = next(a for a in signature.args if a.arg == argument)
            widened.annotation = next(a for a in original.args if a.arg == argument).annotation
        assert ast.dump(stub[name]) == ast.dump(rendered[name]), name

    # Beyond the functions, the stub adds only private type aliases and the import they use.
    kept = [ast.dump(node) for node in rendered_rest]
    added = [node for node in stub_rest if ast.dump(node) not in kept]
    assert [ast.dump(node) for node in stub_rest if node not in added] == kept
    for node in added:
        alias_import = isinstance(node, ast.Import) and [a.name for a in node.names] in (["numpy"], ["array"], ["ctypes"])
        private_alias = isinstance(node, ast.AnnAssign) and node.target.id.startswith("_")
        assert alias_import or private_alias, ast.unparse(node)


# What the stub has to accept, and the calls it has to refuse: a keyword device, which the module
# refuses at run time (its device argument has no name), and floats for integers, which it refuses
# too.
CALLS = """\
import array
import ctypes

import _vyn_core as vyn

engine = vyn.Engine(vyn.Device.CPU)
engine.load_model(b"model.vyn")
rows: list[list[float]] = engine.run([[0.5] * 10, (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)])
vyn.ModelLoader.validate_file(b"model.vyn")
vyn.ModelLoader.get_file_info(b"model.vyn")
vyn.ModelLoader.inspect_model("model.vyn")
vyn.Engine(arg0=vyn.Device.CPU)
vyn.set_num_threads(True)
vyn.decompress_data(b"", 0, uncompressed_size=vyn.Device.AUTO)
vyn.set_num_threads(2.0)
engine.benchmark([[0.5] * 10], num_runs=1.0)
written: int = engine.run_into([[0.5] * 10], array.array("f", bytes(12)))
written = engine.run_into([[0.5] * 10], memoryview(bytearray(12)).cast("f", (1, 3)))
written = engine.run_into([[0.5] * 10], (ctypes.c_float * 3)())
"""
REFUSED = [
    ("12", 'Unexpected keyword argument "arg0" for "Engine"  [call-arg]'),
    ("15", 'Argument 1 to "set_num_threads" has incompatible type "float"; expected "SupportsIndex"  [arg-type]'),
    ("16", 'Argument "num_runs" to "benchmark" of "Engine" has incompatible type "float"; expected "SupportsIndex"  '
           '[arg-type]'),
]
ARRAY_CALLS = """\
import numpy as np

batch = np.zeros((2, 10), np.float32)
rows = engine.run(batch)
rows = engine.run(np.ones((3, 10)))
rows = engine.run([np.zeros(10, np.float32), np.ones(10), [0.5] * 10])
engine.benchmark(batch, num_runs=3)
engine.benchmark([np.zeros(10, np.float32)])
rows = engine.run(np.arange(20).reshape(2, 10))
rows = engine.run(np.zeros((2, 10), np.int32) > 0)
rows = engine.run([np.arange(10, dtype=np.uint8), np.ones(10, np.float16)])
engine.benchmark(np.ones((2, 10), np.int64), num_runs=np.int64(3))
vyn.set_num_threads(np.int32(2))
written = engine.run_into(batch, np.empty((2, 3), np.float32))
"""


@pytest.mark.parametrize("numpy_visible", [True, False], ids=["numpy", "no-numpy"])
def test_type_checker_takes_arrays_bytes_paths_and_integers_and_refuses_a_keyword_device_and_floats(tmp_path, numpy_visible):
    pytest.importorskip("mypy", reason="mypy (test group) is not installed")
    script = CALLS
    if numpy_visible:
        pytest.importorskip("numpy", reason="numpy is not installed; the array calls need it")
        script += ARRAY_CALLS
    (tmp_path / "script.py").write_text(script, encoding="utf-8")
    # The stub is checked as a file of the project, so that mypy reports any error in it too (it
    # hides those of installed packages). Without site-packages, numpy cannot be found.
    (tmp_path / "_vyn_core.pyi").write_text(CHECKED_IN.read_text(encoding="utf-8"), encoding="utf-8")
    options = [] if numpy_visible else ["--no-site-packages"]
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), *options,
         "script.py", "_vyn_core.pyi"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    errors = re.findall(r"^(\S+?):(\d+): error: (.*)$", done.stdout, re.MULTILINE)
    assert errors == [("script.py", line, message) for line, message in REFUSED], done.stdout


# The writer's documented uses, and a misspelt header field, which the type checker has to refuse.
VYNFILE_CALLS = """\
import pathlib

import vynfile

path: str = vynfile.write_model("model.vyn", metadata='{"name": "demo"}', graph=b"...", weights=b"...")
path = vynfile.write_model(b"model.vyn", b"{}", checksums=False, version=2)
path = vynfile.write_model(pathlib.Path("model.vyn"))
broken: bytes = vynfile.build_model(weights=b"abc", weights_checksum=1)
broken = vynfile.build_model(magic=b"XXXX", reserved=b"\\xff", feature_flags=vynfile.COMPRESSION)
header = vynfile.pack_header(**vynfile.unpack_header(broken))
vynfile.check_name("model.vyn")
section: bytes = vynfile.metadata_section('{"name": "demo"}')
vynfile.main(["model.vyn", "--metadata", "{}"])
vynfile.build_model(weight_checksum=1)
"""
MISSPELT_FIELD_LINE = 14


def test_type_checker_passes_the_model_writer_and_its_documented_uses(tmp_path):
    pytest.importorskip("mypy", reason="mypy (test group) is not installed")
    (tmp_path / "script.py").write_text(VYNFILE_CALLS, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
         "script.py", str(ROOT / "examples" / "vynfile.py")],
        cwd=tmp_path, capture_output=True, text=True,
    )
    errors = re.findall(r"^(\S+?):(\d+): error: (.*)$", done.stdout, re.MULTILINE)
    assert errors == [("script.py", str(MISSPELT_FIELD_LINE), 'Unexpected keyword argument "weight_checksum" for "build_model"; '
                                                          'did you mean "weights_checksum" or "graph_checksum"?  [call-arg]')], done.stdout


# Beside the extension for editors; as a stub-only package for type checkers, which look in
# site-packages only for packages.
@pytest.mark.parametrize("installed", ["_vyn_core.pyi", "_vyn_core-stubs/__init__.pyi"])
def test_stub_is_installed_with_the_extension(installed):
    path = pathlib.Path(_vyn_core.__file__).parent / installed
    assert path.read_text(encoding="utf-8") == CHECKED_IN.read_text(encoding="utf-8")
