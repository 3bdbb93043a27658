import glob
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The model-file writer lives with the examples so that the quick start can use it too.
sys.path.insert(0, os.path.join(ROOT, "examples"))

import vynfile  # noqa: E402


@pytest.fixture
def model_path(tmp_path):
    """A small valid model with all three sections checksummed."""
    return vynfile.write_model(
        tmp_path / "model.vyn", metadata=b'{"name": "tiny"}', graph=b"graph-bytes", weights=bytes(range(256))
    )


@pytest.fixture(scope="session")
def built_program():
    """Finds a native program built beside the module: its newest copy, or None.

    The sanitizer run points VYN_BUILD_DIR at its own build tree, so that its checked programs
    are the ones run.
    """
    build_dir = os.environ.get("VYN_BUILD_DIR", "build")

    def find(name):
        found = glob.glob(os.path.join(ROOT, build_dir, "*", name))
        return max(found, key=os.path.getmtime) if found else None

    return find
