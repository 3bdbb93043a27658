import glob
import os
import sys

import pytest

import _vyn_core as vc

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


@pytest.fixture
def engine(model_path):
    """A CPU engine with the small model loaded."""
    engine = vc.Engine(vc.Device.CPU)
    engine.load_model(model_path)
    return engine


PROBE_BATCH = [[0.1 * k for k in range(10)], [-1.0] * 10, [5.0, -5.0] * 5]


@pytest.fixture(scope="session")
def engine_state():
    """What a caller can see of an engine: the loaded flag, the description, and a run's result
    or its refusal."""

    def state(engine):
        try:
            run = engine.run(PROBE_BATCH)
        except vc.EngineException as e:
            run = str(e)
        return engine.is_model_loaded(), engine.get_model_info(), run

    return state


@pytest.fixture(scope="session")
def load_error():
    """Loads a path into a new engine: None on success, else the EngineException text. Either way
    the engine's loaded flag has to agree."""

    def load(path):
        engine = vc.Engine(vc.Device.CPU)
        try:
            engine.load_model(path)
        except vc.EngineException as e:
            assert not engine.is_model_loaded()
            return str(e)
        assert engine.is_model_loaded()
        return None

    return load
