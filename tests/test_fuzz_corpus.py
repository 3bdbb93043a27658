"""Replays the fuzzers' seeds and grown corpus through the fuzz targets' own checks.

This keeps the checks honest without atheris, and under `make test-sanitize` puts every input
through the sanitizers with leak detection on.
"""

import os
import sys

import pytest

FUZZ_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "fuzz")
sys.path.insert(0, FUZZ_DIR)

import harness  # noqa: E402


def corpus(target):
    """The hand-written seeds by name, then the inputs the fuzzers kept (named by their hash)."""
    inputs = []
    for kind in ("seeds", "corpus"):
        folder = os.path.join(FUZZ_DIR, kind, target)
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        inputs += [pytest.param(os.path.join(folder, name), id=f"{kind}/{name}") for name in names]
    return inputs


@pytest.fixture(scope="module")
def model_checker(tmp_path_factory):
    return harness.ModelFileChecker(str(tmp_path_factory.mktemp("model-corpus")))


@pytest.fixture(scope="module")
def batch_checker(tmp_path_factory):
    return harness.BatchChecker(str(tmp_path_factory.mktemp("batch-corpus")))


@pytest.mark.parametrize("path", corpus("model_file"))
def test_model_file_seed(model_checker, path):
    with open(path, "rb") as f:
        model_checker.check(f.read())


@pytest.mark.parametrize("path", corpus("batch"))
def test_batch_seed(batch_checker, path):
    with open(path, "rb") as f:
        batch_checker.check(f.read())
