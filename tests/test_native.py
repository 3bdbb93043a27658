"""The core's checks that need C++: the Linear layer at awkward widths and batch sizes against a
plain loop, bit for bit; the run and benchmark entry points for vector rows; the benchmark's
statistics; the checkpoint between runs, between blocks of rows and between blocks of a model
file, and a model file that changes while it loads. The program is built with the module, so its
absence is a failure, not a reason to skip."""

import subprocess


def test_core_checks(built_program, model_path):
    program = built_program("vyn_core_checks")
    assert program is not None, "vyn_core_checks is missing from the build tree"
    done = subprocess.run([program, model_path], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
