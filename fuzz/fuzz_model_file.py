"""Fuzz target: the fuzzer's bytes as a .vyn file, through every file operation and a load.

Run with `make fuzz` (libFuzzer options such as -max_total_time pass through).
"""

import sys

import atheris

import harness

# Python coverage only where inputs take shape and outcomes branch: instrumenting the whole
# harness (its per-row checks) would cost most of the time that the native code should get.
for name in (
    "shape_model_file", "expected_header", "expected_section", "expected_inspection", "expected_load_error",
):
    setattr(harness, name, atheris.instrument_func(getattr(harness, name)))
harness.ModelFileChecker.check = atheris.instrument_func(harness.ModelFileChecker.check)

WORKDIR = harness.scratch_dir("vyn-fuzz-")
CHECKER = harness.ModelFileChecker(WORKDIR.name)


def test_one_input(data: bytes) -> None:
    CHECKER.check(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
