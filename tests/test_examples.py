"""The quick start is what a new user runs first: it must keep working."""

import os
import subprocess
import sys

QUICKSTART = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "quickstart.py")


def test_quickstart_runs_and_describes_the_engine():
    done = subprocess.run([sys.executable, QUICKSTART], capture_output=True, text=True, check=True)
    assert done.stderr == ""
    assert "valid file: True" in done.stdout
    assert "-> [0.333333, 0.333333, 0.333333]" in done.stdout
    assert done.stdout.rstrip().endswith("\nDevice: CPU\nOperators: 3")
