"""The core's checks that need C++: the Linear layer at awkward widths and batch sizes against a
plain loop, and the whole chain against plain loops with expf called for every value, bit for bit,
with each kernel set the processor has; the run and benchmark entry points for vector rows; the
benchmark's statistics; the checkpoint between runs, between blocks of rows and between blocks of a
model file, and a model file that changes while it loads. The program is built with the module, so
its absence is a failure, not a reason to skip; so is a processor with AVX or AVX-512 whose kernels
are not."""

import platform
import subprocess

from pace import slowed


def expected_kernels() -> str:
    if platform.machine() not in ("x86_64", "AMD64"):
        return "kernels: plain"
    with open("/proc/cpuinfo") as f:
        flags = next(line for line in f if line.startswith("flags")).split()
    wider = [name for name, flag in (("avx512", "avx512f"), ("avx", "avx")) if flag in flags and "avx" in flags]
    return "kernels: " + ", ".join(wider + ["sse2"])


def test_core_checks(built_program, model_path):
    program = built_program("vyn_core_checks")
    assert program is not None, "vyn_core_checks is missing from the build tree"
    done = subprocess.run([program, model_path], capture_output=True, text=True, timeout=slowed(300))
    assert done.returncode == 0, done.stdout + done.stderr
    assert expected_kernels() in done.stdout.splitlines()
