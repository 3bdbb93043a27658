"""Replays the batch fuzzer's inputs with numpy arrays where they ask for them: each array must
be taken exactly as the same values in lists."""

import os
import sys

import numpy  # noqa: F401  (the checker imports it; this line puts the file with the numpy tests)
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fuzz"))

import harness  # noqa: E402


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    return harness.BatchChecker(str(tmp_path_factory.mktemp("array-corpus")), arrays=True)


@pytest.mark.parametrize("path", [pytest.param(path, id=name) for name, path in harness.inputs("batch")])
def test_batch_input_with_arrays(checker, path):
    with open(path, "rb") as f:
        checker.check(f.read())
