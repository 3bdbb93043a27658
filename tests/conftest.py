import os
import sys

import pytest

# The model-file writer lives with the examples so that the quick start can use it too.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "examples"))

import vynfile  # noqa: E402


@pytest.fixture
def model_path(tmp_path):
    """A small valid model with all three sections checksummed."""
    return vynfile.write_model(
        tmp_path / "model.vyn", metadata=b'{"name": "tiny"}', graph=b"graph-bytes", weights=bytes(range(256))
    )
