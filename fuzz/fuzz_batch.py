#!/usr/bin/env python3
"""Fuzz target: the fuzzer's bytes as batches for Engine.run and Engine.benchmark.

Run with `make fuzz` (libFuzzer options such as -max_total_time pass through).
"""

import sys

import atheris

import harness

# Python coverage only where the bytes become a batch's shape and form; the native coverage
# already tells apart what the values and the checks do, and every instrumented line costs.
for name in ("make_batch", "array_form"):
    setattr(harness, name, atheris.instrument_func(getattr(harness, name)))

WORKDIR = harness.scratch_dir("vyn-fuzz-")
CHECKER = harness.BatchChecker(WORKDIR, arrays=True)


def test_one_input(data: bytes) -> None:
    CHECKER.check(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
