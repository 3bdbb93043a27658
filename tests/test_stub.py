"""The checked-in type stub matches the built module and is installed beside it."""

import pathlib
import subprocess
import sys

import _vyn_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECKED_IN = ROOT / "_vyn_core.pyi"


def test_checked_in_stub_matches_the_built_module(tmp_path):
    fresh = tmp_path / "_vyn_core.pyi"
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_stub.py"), str(fresh)], check=True)
    assert fresh.read_text(encoding="utf-8") == CHECKED_IN.read_text(encoding="utf-8"), "stale stub: run make stub"


def test_stub_is_installed_beside_the_extension():
    installed = pathlib.Path(_vyn_core.__file__).with_name("_vyn_core.pyi")
    assert installed.read_text(encoding="utf-8") == CHECKED_IN.read_text(encoding="utf-8")
