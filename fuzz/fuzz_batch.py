"""Fuzz target: the fuzzer's bytes as batches for Engine.run and Engine.benchmark.

Run with `make fuzz` (libFuzzer options such as -max_total_time pass through).
"""

import sys

import atheris

import harness

# Python coverage only where inputs take shape and outcomes branch: instrumenting the whole
# harness (its per-row checks) would cost most of the time that the native code should get.
for name in ("make_value", "make_batch"):
    setattr(harness, name, atheris.instrument_func(getattr(harness, name)))
harness.BatchChecker.check = atheris.instrument_func(harness.BatchChecker.check)

WORKDIR = harness.scratch_dir("vyn-fuzz-")
CHECKER = harness.BatchChecker(WORKDIR.name)


def test_one_input(data: bytes) -> None:
    CHECKER.check(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
