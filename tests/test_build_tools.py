"""The Makefile's helpers: the progress of a first build, and the one rerun of a sanitizer step
whose only fault was LeakSanitizer's tracer crashing. Both are driven by fake commands. And the
pybind11 versions that pyproject.toml declares are those the Makefile builds and tests."""

import importlib.util
import io
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tool(name):
    spec = importlib.util.spec_from_file_location(name, ROOT / "tools" / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


progress = tool("progress")
sanitizer_step = tool("sanitizer_step")

# A command that prints, on its n-th run, the n-th (output, status) of its list, or the last one.
FAKE = """\
import json, pathlib, sys
count = pathlib.Path(sys.argv[1])
n = int(count.read_text()) if count.exists() else 0
count.write_text(str(n + 1))
runs = json.loads(sys.argv[2])
output, status = runs[min(n, len(runs) - 1)]
sys.stderr.write(output)
sys.exit(status)
"""

PASSED = "920 passed in 61.20s\n"
TRACER = ("Tracer caught signal 11: addr=0x0 pc=0x7f1e2a3b4c5d sp=0x7f1e19fffd20\n"
          "==4242==LeakSanitizer has encountered a fatal error.\n"
          "==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n"
          "==4242==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n")
LEAK = ("=================================================================\n"
        "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
        "Direct leak of 40 byte(s) in 1 object(s) allocated from:\n    #0 0x7f in malloc\n\n"
        "SUMMARY: AddressSanitizer: 40 byte(s) leaked in 1 allocation(s).\n")
ASAN = ("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x602000000010\n"
        "SUMMARY: AddressSanitizer: heap-use-after-free (/lib/x.so+0x1234)\n==4242==ABORTING\n")
UBSAN = "src/core/tensor.cpp:42:17: runtime error: signed integer overflow\n"


@pytest.mark.parametrize("runs, runs_made, status", [
    ([(PASSED, 0)], 1, 0),
    ([(PASSED + TRACER, 1), (PASSED, 0)], 2, 0),
    ([(PASSED + TRACER, 1), (PASSED + TRACER, 1)], 2, 1),  # once only
    ([(PASSED + TRACER, 1), (PASSED + LEAK, 1)], 2, 1),
    ([(PASSED + LEAK, 1), (PASSED, 0)], 1, 1),
    ([(PASSED + LEAK + TRACER, 1), (PASSED, 0)], 1, 1),  # a leak report before the crash
    ([(ASAN + TRACER, 1), (PASSED, 0)], 1, 1),
    ([(UBSAN + PASSED + TRACER, 1), (PASSED, 0)], 1, 1),
    ([(TRACER + PASSED, 1), (PASSED, 0)], 1, 1),  # the crash did not end the step
    ([("Tracer caught signal 7: addr=0x0\n==4242==LeakSanitizer has encountered a fatal error.\n", 1), (PASSED, 0)],
     1, 1),
    ([("==4242==LeakSanitizer has encountered a fatal error.\n", 1), (PASSED, 0)], 1, 1),
    ([("1 failed, 919 passed\n", 1), (PASSED, 0)], 1, 1),
    ([(PASSED + TRACER, 0)], 1, 0),
], ids=["pass", "tracer-then-pass", "tracer-twice", "tracer-then-leak", "leak", "leak-then-tracer",
        "asan-then-tracer", "ubsan-then-tracer", "tracer-not-last", "other-signal", "fatal-without-tracer",
        "test-failure", "tracer-but-status-0"])
def test_sanitizer_step_reruns_only_a_step_ended_by_the_tracer_crash(tmp_path, runs, runs_made, status):
    (tmp_path / "fake.py").write_text(FAKE)
    out = io.StringIO()
    command = [sys.executable, str(tmp_path / "fake.py"), str(tmp_path / "count"), json.dumps(runs)]
    assert sanitizer_step.main(command, out) == status
    assert int((tmp_path / "count").read_text()) == runs_made
    said = "LeakSanitizer's tracer crashed at exit (a known sanitizer fault, not a leak); running this step once more"
    assert out.getvalue().count(said) == runs_made - 1
    # Everything the command printed is passed through.
    assert out.getvalue().startswith(runs[0][0])


# A build's output, with a silence (None) longer than the one allowed, and its exit status.
BUILD_OUTPUT = ["Processing /work", "*** Configuring CMake...", "-- The CXX compiler identification is GNU 12.2.0",
                "[1/3] Building CXX object CMakeFiles/_vyn_core.dir/src/core/engine.cpp.o",
                "[2/3] Building CXX object CMakeFiles/_vyn_core.dir/src/bindings/module.cpp.o", None,
                "[3/3] Linking CXX shared module _vyn_core.cpython-311-x86_64-linux-gnu.so", "warning: deep inside"]
BUILD = """\
import json, sys, time
for line in json.loads(sys.argv[1]):
    if line is None:
        time.sleep(2.5)
    else:
        print(line, flush=True)
sys.exit(int(sys.argv[2]))
"""


@pytest.mark.parametrize("status", [0, 2])
def test_progress_shows_the_steps_and_the_time_of_a_silence_and_the_output_only_on_failure(tmp_path, status):
    out = io.StringIO()
    command = [sys.executable, "-c", BUILD, json.dumps(BUILD_OUTPUT), str(status)]
    step = "Compiling the module: about 1.5 min (2 cores)"
    assert progress.run(step, command, quiet_seconds=1, out=out) == status
    lines = out.getvalue().splitlines()
    still = [line for line in lines if "still" in line]
    # The time spent, as minutes and seconds; however long a busy machine takes to start the command.
    assert still and all(re.fullmatch(r"  \.\.\. still compiling the module \(\d+:[0-5]\d\)", line) for line in still)
    shown = [line for line in lines if line not in still]
    assert shown[:5] == [step, "  Configuring CMake", "  [1/3] src/core/engine.cpp",
                         "  [2/3] src/bindings/module.cpp",
                         "  [3/3] Linking CXX shared module _vyn_core.cpython-311-x86_64-linux-gnu.so"]
    failed = [f"{step}: failed (exit status 2); its output:"] + [line for line in BUILD_OUTPUT if line]
    assert shown[5:] == (failed if status else [])


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
def test_the_declared_pybind11_versions_are_those_built_and_tested():
    # A build from the sdist takes any version the range allows: its ends are the two that are
    # tested, the highest by make test (the build group's pin), the lowest by make test-pybind11-lowest.
    project = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    (declared,) = [r for r in project["build-system"]["requires"] if r.startswith("pybind11")]
    versions = re.fullmatch(r"pybind11(?:==([\d.]+)|>=([\d.]+),<=([\d.]+))", declared)
    lowest, highest = versions[1] or versions[2], versions[1] or versions[3]
    assert f"pybind11=={highest}" in project["dependency-groups"]["build"]
    asked = subprocess.run(["make", "-s", "--no-print-directory", "--eval", "lowest: ; @echo $(PYBIND11_LOWEST)",
                            "lowest"], cwd=ROOT, capture_output=True, text=True, check=True)
    assert asked.stdout.strip() == lowest
