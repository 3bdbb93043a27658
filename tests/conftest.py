import os
import re
import sys

import pytest

import _vyn_core as vc

# The model-file writer lives with the examples so that the quick start can use it too.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

import vynfile  # noqa: E402


@pytest.fixture
def model_path(tmp_path):
    """A small valid model with all three sections checksummed."""
    return vynfile.write_model(
        tmp_path / "model.vyn", metadata=b'{"name": "tiny"}', graph=b"graph-bytes", weights=bytes(range(256))
    )


@pytest.fixture
def engine(model_path):
    """A CPU engine with the small model loaded."""
    engine = vc.Engine(vc.Device.CPU)
    engine.load_model(model_path)
    return engine


def outcome(call):
    """What a caller sees: the result's text, or the exception class and message."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - every failure is part of the comparison
        # Messages quote the arguments: object addresses differ between two builds of a batch, and
        # an ndarray subclass shows its name, which also shifts the lines of the array's text.
        text = re.sub(r"0x[0-9a-f]+", "0x?", re.sub(r"\b\w+Array\(", "array(", str(e)))
        return type(e), re.sub(r"\s+", " ", text)
    return "ok", repr(result) if isinstance(result, list) else type(result).__name__


@pytest.fixture
def conversions_agree(engine):
    """check(method, make, direct, standard) calls `method` ("run" or "benchmark") with the batch
    that make(*direct) builds for the direct conversion and with the one make(*standard) builds for
    the standard conversion, asserts that a caller sees the same, and returns what it sees."""

    def check(method, make, direct, standard):
        args = () if method == "run" else (1,)
        fast = outcome(lambda: getattr(engine, method)(make(*direct), *args))
        plain = outcome(lambda: getattr(engine, method)(make(*standard), *args))
        assert fast == plain
        return fast

    return check
