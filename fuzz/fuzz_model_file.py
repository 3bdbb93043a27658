#!/usr/bin/env python3
"""Fuzz target: the fuzzer's bytes as a .vyn file, through every file operation and a load.

Run with `make fuzz` (libFuzzer options such as -max_total_time pass through).
"""

import sys

import atheris

import harness

# Python coverage only where the control byte reshapes the file; the native coverage already
# tells apart what the readers and the checks do, and every instrumented line costs.
harness.shape_model_file = atheris.instrument_func(harness.shape_model_file)

WORKDIR = harness.scratch_dir("vyn-fuzz-")
CHECKER = harness.ModelFileChecker(WORKDIR)


def test_one_input(data: bytes) -> None:
    CHECKER.check(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
