"""Writes the type stub of the installed _vyn_core module.

    python tools/make_stub.py _vyn_core.pyi

The stub is the module as pybind11-stubgen renders it, widened where the module takes more than
its signatures say (WIDENINGS below). It is checked in and installed beside the extension;
tests/test_stub.py regenerates it with this script and fails when the checked-in copy is stale.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

# The build date differs between any two builds; keep its type, drop its value.
BUILD_DEPENDENT_VALUE = re.compile(r"^(BUILD_DATE: str) = .*$", re.MULTILINE)

# What the module takes beyond the signatures it renders, and the only place where the stub departs
# from them. The rendered signatures name the converters' declared types, but the batch converter
# takes, as the batch and as each row, any sequence but str and bytes, any iterator and a dict's
# keys and values views (its items view too, as the batch: rows of key and value), and numpy
# arrays of numbers (a 2-D array, or 1-D arrays as rows); the path converter takes bytes, the
# device of Engine has no argument name, so it cannot be passed by keyword, and an integer
# argument is meant to take what has __index__ (int, bool, numpy integers) and refuses a float,
# which SupportsInt would admit (objects that only have __int__, such as Decimal, it truncates;
# the stub leaves them out). The out of run_into is declared as any object, since the module checks
# the buffer itself; the stub names the buffers it takes: a float32 numpy array, an array.array of
# 'f' (typed by its item type, float, as 'd' would be), a memoryview cast to 'f' and a ctypes
# array of c_float. A set or frozenset, which the module refuses for its arbitrary order,
# is none of these kinds, nor is a dict or an iterable of another kind. numpy is imported only for
# type checking; where it is missing, the ignore comment turns it into Any, so the array forms
# accept anything instead of failing. Each entry replaces text that must occur exactly as often as
# it says (once unless a count follows) in the generated stub, so a change of the module's
# rendering stops this script.
NUMBER = "typing.SupportsFloat | typing.SupportsIndex"
ROW = f"collections.abc.Sequence[{NUMBER}]"
ARRAY_ALIASES = f"""\
import numpy  # type: ignore[import-not-found, unused-ignore]
_NumberArray: typing.TypeAlias = numpy.ndarray[typing.Any, numpy.dtype[numpy.floating[typing.Any] | numpy.integer[typing.Any] | numpy.bool_]]
_Number: typing.TypeAlias = {NUMBER}
_Row: typing.TypeAlias = collections.abc.Sequence[_Number] | collections.abc.Iterator[_Number] | collections.abc.KeysView[_Number] | collections.abc.ValuesView[_Number] | _NumberArray
_Batch: typing.TypeAlias = collections.abc.Sequence[_Row] | collections.abc.Iterator[_Row] | collections.abc.KeysView[_Row] | collections.abc.ValuesView[_Row] | collections.abc.ItemsView[_Number, _Number] | _NumberArray
_Float32Buffer: typing.TypeAlias = numpy.ndarray[typing.Any, numpy.dtype[numpy.float32]] | array.array[float] | memoryview[typing.Any] | ctypes.Array[ctypes.c_float]
"""
INTEGER_PARAMETERS = 7  # Device(value), Device.__setstate__, num_runs, compression_type twice, uncompressed_size, num_threads
WIDENINGS = [
    ("import typing\n", "import array\nimport ctypes\nimport typing\n" + ARRAY_ALIASES),
    ("def __init__(self, arg0: Device) -> None", "def __init__(self, arg0: Device, /) -> None"),
    (f"def benchmark(self, inputs: collections.abc.Sequence[{ROW}],", "def benchmark(self, inputs: _Batch,"),
    (f"def run(self, inputs: collections.abc.Sequence[{ROW}])", "def run(self, inputs: _Batch)"),
    (f"def run_into(self, inputs: collections.abc.Sequence[{ROW}], out: typing.Any)",
     "def run_into(self, inputs: _Batch, out: _Float32Buffer)"),
    ("def load_model(self, path: str)", "def load_model(self, path: str | bytes)"),
    ("def get_file_info(path: str)", "def get_file_info(path: str | bytes)"),
    ("def inspect_model(path: str)", "def inspect_model(path: str | bytes)"),
    ("def validate_file(path: str)", "def validate_file(path: str | bytes)"),
    (": typing.SupportsInt | typing.SupportsIndex", ": typing.SupportsIndex", INTEGER_PARAMETERS),
]


def rendered() -> str:
    """The stub as the generator renders the module, before any widening."""
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "--exit-code", "--output-dir", folder, "_vyn_core"],
            check=True, capture_output=True, text=True,
        )
        text = (pathlib.Path(folder) / "_vyn_core.pyi").read_text(encoding="utf-8")
    return BUILD_DEPENDENT_VALUE.sub(r"\1", text)


def widen(text: str) -> str:
    for old, new, *count in WIDENINGS:
        expected = count[0] if count else 1
        if text.count(old) != expected:
            raise SystemExit(f"make_stub.py: expected {old!r} {expected} times in the rendered stub, found it "
                             f"{text.count(old)} times")
        text = text.replace(old, new)
    return text


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUTPUT.pyi")
    pathlib.Path(sys.argv[1]).write_text(widen(rendered()), encoding="utf-8")


if __name__ == "__main__":
    main()
