"""What the installed package shows the rest of the process."""

import subprocess

import _vyn_core


def test_the_entry_point_is_the_only_exported_symbol():
    nm = ["nm", "-D", "--defined-only", _vyn_core.__file__]
    listing = subprocess.run(nm, capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit__vyn_core"]
