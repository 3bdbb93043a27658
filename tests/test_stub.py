"""The checked-in type stub matches the built module and is installed with it."""

import pathlib
import subprocess
import sys

import pytest

import _vyn_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECKED_IN = ROOT / "_vyn_core.pyi"


def test_checked_in_stub_matches_the_built_module(tmp_path):
    fresh = tmp_path / "_vyn_core.pyi"
    subprocess.run([sys.executable, str(ROOT / "tools" / "make_stub.py"), str(fresh)], check=True)
    assert fresh.read_text(encoding="utf-8") == CHECKED_IN.read_text(encoding="utf-8"), "stale stub: run make stub"


# Beside the extension for editors; as a stub-only package for type checkers, which look in
# site-packages only for packages.
@pytest.mark.parametrize("installed", ["_vyn_core.pyi", "_vyn_core-stubs/__init__.pyi"])
def test_stub_is_installed_with_the_extension(installed):
    path = pathlib.Path(_vyn_core.__file__).parent / installed
    assert path.read_text(encoding="utf-8") == CHECKED_IN.read_text(encoding="utf-8")
