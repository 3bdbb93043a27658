"""Replays the fuzzers' seeds and grown corpus through the fuzz targets' own checks.

This keeps the checks honest without atheris, and under `make test-sanitize` puts every input
through the sanitizers with leak detection on. This file stays free of numpy, so that it runs in
the strict leak pass: batch inputs that ask for arrays go in as lists here, and as arrays in
test_fuzz_corpus_arrays.py.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fuzz"))

import harness  # noqa: E402


def corpus(target):
    return [pytest.param(path, id=name) for name, path in harness.inputs(target)]


@pytest.fixture(scope="module")
def model_checker(tmp_path_factory):
    return harness.ModelFileChecker(str(tmp_path_factory.mktemp("model-corpus")))


@pytest.fixture(scope="module")
def batch_checker(tmp_path_factory):
    return harness.BatchChecker(str(tmp_path_factory.mktemp("batch-corpus")))


@pytest.mark.parametrize("path", corpus("model_file"))
def test_model_file_input(model_checker, path):
    with open(path, "rb") as f:
        model_checker.check(f.read())


@pytest.mark.parametrize("path", corpus("batch"))
def test_batch_input(batch_checker, path):
    with open(path, "rb") as f:
        batch_checker.check(f.read())
