"""A load that fails leaves the engine exactly as it was: same model, same chain, same outputs.

Header failures behind a passed validation are not listed: validation checks the length, the
magic and the version from the same bytes that the header reader checks, so read_header cannot
fail on a file that validate_file accepted. Neither can a second open of a file that the first
open read: both need a file changing under the load.
"""

import os

import _vyn_core as vc
import pytest
import vynfile

BATCH = [[0.1 * k for k in range(10)], [-1.0] * 10, [5.0, -5.0] * 5]
U64_MAX = 2**64 - 1
FULL = dict(metadata=b'{"m": 1}', graph=b"graph" * 4, weights=b"weights" * 8)


def invalid(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# (id, file writer, expected message after "Engine Error: ", "{path}" standing for the path)
FAILURES = [
    ("missing", lambda d: str(d / "absent.vyn"), "Invalid VYN file: {path}"),
    ("directory", lambda d: (os.mkdir(d / "dir.vyn"), str(d / "dir.vyn"))[1], "Invalid VYN file: {path}"),
    ("upper-case-ending", lambda d: invalid(d, "m.VYN", vynfile.build_model(**FULL)), "Invalid VYN file: {path}"),
    ("short", lambda d: invalid(d, "m.vyn", vynfile.build_model()[:95]), "Invalid VYN file: {path}"),
    ("bad-magic", lambda d: invalid(d, "m.vyn", vynfile.build_model(magic=b"VYN1")), "Invalid VYN file: {path}"),
    ("version-3", lambda d: invalid(d, "m.vyn", vynfile.build_model(version=3)), "Invalid VYN file: {path}"),
]
LOADER = "Failed to load model: Loader Error: "
for section in ("metadata", "graph", "weights"):
    FAILURES += [
        (f"{section}-past-end", {f"{section}_size": len(FULL[section]) + 1000}, LOADER + f"Failed to read {section}"),
        (f"{section}-offset-max", {f"{section}_offset": U64_MAX}, LOADER + f"Failed to read {section}"),
        (f"{section}-size-max", {f"{section}_size": U64_MAX}, LOADER + f"Failed to read {section}"),
        (f"{section}-checksum", {f"{section}_checksum": 0xDEADBEEF},
         LOADER + f"{section.capitalize()} checksum mismatch"),
    ]


def write_failure(tmp_path, fault):
    if callable(fault):
        return fault(tmp_path)
    return vynfile.write_model(tmp_path / "bad.vyn", **FULL, **fault)


@pytest.fixture
def loaded(tmp_path):
    engine = vc.Engine(vc.Device.CUDA)
    engine.load_model(vynfile.write_model(tmp_path / "good.vyn", **FULL))
    return engine


def snapshot(engine):
    return engine.is_model_loaded(), engine.get_model_info(), engine.run(BATCH)


@pytest.mark.parametrize("fault, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failed_load_keeps_the_loaded_model(tmp_path, loaded, fault, message):
    path = write_failure(tmp_path, fault)
    before = snapshot(loaded)
    with pytest.raises(vc.EngineException) as info:
        loaded.load_model(path)
    assert str(info.value) == "Engine Error: " + message.format(path=path)
    assert snapshot(loaded) == before
    assert loaded.benchmark(BATCH, 2).min_time_ms >= 0.0


SAMPLE = [f for f in FAILURES if f[0] in ("bad-magic", "graph-size-max", "weights-checksum")]


@pytest.mark.parametrize("fault", [f[1] for f in SAMPLE], ids=[f[0] for f in SAMPLE])
def test_failed_load_leaves_a_new_engine_empty(tmp_path, fault):
    engine = vc.Engine(vc.Device.CPU)
    with pytest.raises(vc.EngineException):
        engine.load_model(write_failure(tmp_path, fault))
    assert not engine.is_model_loaded()
    assert engine.get_model_info() == "No model loaded"
    with pytest.raises(vc.EngineException, match="^Engine Error: No model loaded$"):
        engine.run(BATCH)


def test_failures_in_a_row_then_a_good_load_appends_one_network(tmp_path, loaded):
    for _, fault, _ in FAILURES:
        with pytest.raises(vc.EngineException):
            loaded.load_model(write_failure(tmp_path, fault))
    good = vynfile.write_model(tmp_path / "again.vyn", **FULL)
    loaded.load_model(good)
    assert loaded.get_model_info() == f"Model: {good}\nDevice: CUDA\nOperators: 6"
