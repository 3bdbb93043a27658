"""A load that fails leaves the engine exactly as it was: same model, same chain, same outputs.

Header failures behind a passed validation are not listed: validation checks the length, the
magic and the version from the same bytes that the header reader checks, so read_header cannot
fail on a file that validate_file accepted. Neither can a second open of a file that the first
open read: both need a file changing under the load.
"""

import _vyn_core as vc
import pytest
import vynfile

U64_MAX = 2**64 - 1
FULL = dict(metadata=b'{"m": 1}', graph=b"graph" * 4, weights=b"weights" * 8)


def full_model(**header_fields):
    return vynfile.build_model(**FULL, **header_fields)


# (id, file name, contents: bytes, "directory" or None for nothing there, message after
# "Engine Error: " with "{path}" standing for the path)
INVALID = "Invalid VYN file: {path}"
FAILURES = [
    ("missing", "absent.vyn", None, INVALID),
    ("directory", "folder.vyn", "directory", INVALID),
    ("other extension", "model.bin", full_model(), INVALID),
    ("upper-case extension", "model.VYN", full_model(), INVALID),
    ("95 bytes", "short.vyn", vynfile.build_model()[:95], INVALID),
    ("bad magic", "magic.vyn", full_model(magic=b"VYN\x01"), INVALID),
    ("version 0", "v0.vyn", full_model(version=0), INVALID),
    ("version 3", "v3.vyn", full_model(version=3), INVALID),
]
LOADER = "Failed to load model: Loader Error: "
for section in FULL:
    FAILURES += [
        (f"{section} past the end", "bad.vyn", full_model(**{f"{section}_size": len(FULL[section]) + 1000}),
         LOADER + f"Failed to read {section}"),
        (f"{section} offset 2**64 - 1", "bad.vyn", full_model(**{f"{section}_offset": U64_MAX}),
         LOADER + f"Failed to read {section}"),
        (f"{section} size 2**64 - 1", "bad.vyn", full_model(**{f"{section}_size": U64_MAX}),
         LOADER + f"Failed to read {section}"),
        (f"{section} checksum", "bad.vyn", full_model(**{f"{section}_checksum": 0xDEADBEEF}),
         LOADER + f"{section.capitalize()} checksum mismatch"),
    ]
FAILURES.append(("earlier of two damaged", "bad.vyn", full_model(graph_checksum=1, weights_checksum=1),
                 LOADER + "Graph checksum mismatch"))


def write_failure(directory, name, contents):
    path = directory / name
    if contents == "directory":
        path.mkdir()
    elif contents is not None:
        path.write_bytes(contents)
    return str(path)


@pytest.mark.parametrize("loaded_before", [False, True], ids=["new engine", "loaded engine"])
@pytest.mark.parametrize("name, contents, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failed_load_raises_engine_exception_and_changes_nothing(
        tmp_path, model_path, engine_state, loaded_before, name, contents, message):
    engine = vc.Engine(vc.Device.CPU)
    if loaded_before:
        engine.load_model(model_path)
    before = engine_state(engine)
    path = write_failure(tmp_path, name, contents)
    with pytest.raises(vc.EngineException) as info:
        engine.load_model(path)
    assert type(info.value) is vc.EngineException
    assert str(info.value) == "Engine Error: " + message.format(path=path)
    assert engine_state(engine) == before


def test_failures_in_a_row_then_a_good_load_appends_one_network(tmp_path, model_path, engine_state):
    engine = vc.Engine(vc.Device.CUDA)
    engine.load_model(model_path)
    before = engine_state(engine)
    for i, (_, name, contents, _) in enumerate(FAILURES):
        folder = tmp_path / str(i)
        folder.mkdir()
        with pytest.raises(vc.EngineException):
            engine.load_model(write_failure(folder, name, contents))
    assert engine_state(engine) == before
    assert engine.benchmark([[0.5] * 10], 2).min_time_ms >= 0.0
    good = vynfile.write_model(tmp_path / "again.vyn", **FULL)
    engine.load_model(good)
    assert engine.get_model_info() == f"Model: {good}\nDevice: CUDA\nOperators: 6"
