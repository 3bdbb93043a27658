"""Writes the type stub of the installed _vyn_core module.

    python tools/make_stub.py _vyn_core.pyi

The stub is checked in and installed beside the extension; tests/test_stub.py regenerates it
with this script and fails when the checked-in copy is stale.
"""

import pathlib
import re
import subprocess
import sys
import tempfile

# The build date differs between any two builds; keep its type, drop its value.
BUILD_DEPENDENT_VALUE = re.compile(r"^(BUILD_DATE: str) = .*$", re.MULTILINE)


def generate() -> str:
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", "--exit-code", "--output-dir", folder, "_vyn_core"],
            check=True, capture_output=True, text=True,
        )
        text = (pathlib.Path(folder) / "_vyn_core.pyi").read_text(encoding="utf-8")
    return BUILD_DEPENDENT_VALUE.sub(r"\1", text)


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUTPUT.pyi")
    pathlib.Path(sys.argv[1]).write_text(generate(), encoding="utf-8")


if __name__ == "__main__":
    main()
