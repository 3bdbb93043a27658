"""What the installed package shows the rest of the process and a type checker."""

import re
import subprocess
import sys

import _vyn_core


def test_the_entry_point_is_the_only_exported_symbol():
    nm = ["nm", "-D", "--defined-only", _vyn_core.__file__]
    listing = subprocess.run(nm, capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__vyn_core"]


# Correct calls first, then one wrong argument type and one wrong result type.
TYPED_SCRIPT = """\
import _vyn_core as vyn

engine: vyn.Engine = vyn.Engine(vyn.Device.CPU)
rows: list[list[float]] = engine.run([[0.5] * 10])
timing: float = engine.benchmark([[0.5] * 10], num_runs=3).mean_time_ms
sizes: dict[str, int] = vyn.get_memory_usage()
vyn.set_num_threads(4)
vyn.set_num_threads("x")
version: int = vyn.get_version()
"""


def test_type_checker_finds_the_stubs_and_reports_wrong_types(tmp_path):
    # Run away from the checkout, whose own _vyn_core.pyi would be found first.
    (tmp_path / "script.py").write_text(TYPED_SCRIPT, encoding="utf-8")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "script.py"],
        cwd=tmp_path, capture_output=True, text=True,
    )
    errors = re.findall(r"^script\.py:(\d+): error: .*\[([a-z-]+)\]$", done.stdout, re.MULTILINE)
    assert errors == [("8", "arg-type"), ("9", "assignment")], done.stdout
