"""Fuzz target: the fuzzer's bytes as batches for Engine.run and Engine.benchmark.

Run with `make fuzz` (libFuzzer options such as -max_total_time pass through).
"""

import sys
import tempfile

import atheris

with atheris.instrument_imports():
    import harness

WORKDIR = tempfile.TemporaryDirectory(prefix="vyn-fuzz-")
CHECKER = harness.BatchChecker(WORKDIR.name)


def test_one_input(data: bytes) -> None:
    CHECKER.check(data)


if __name__ == "__main__":
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()
