"""The engine as a caller sees it: loading, runs, the model description and the benchmark.

Earlier tests in this process have already drawn weights, so nothing here assumes particular
weights; the exact arithmetic is checked in a fresh process by test_operators.py.
"""

import math
import os
import re

import pytest
from hypothesis import given, strategies as st

import _vyn_core as m
import vynfile

THIRD = 0.3333333432674408  # the single-precision 1/3, widened
ZEROS = [0.0] * 10
PROBE = [0.5, -1.0, 2.0, 0.25, -3.0, 1.5, 0.0, 4.0, -0.75, 1.0]
SECTIONS = dict(metadata=b'{"name": "tiny"}', graph=b"graph-bytes", weights=bytes(range(256)))
FIELDS = ("mean_time_ms", "std_time_ms", "min_time_ms", "max_time_ms")


@pytest.fixture(scope="module")
def shared_engine(tmp_path_factory):
    engine = m.Engine(m.Device.CPU)
    engine.load_model(vynfile.write_model(tmp_path_factory.mktemp("shared") / "model.vyn", **SECTIONS))
    return engine


# ---------------------------------------------------------------------------------------------
# run

finite_rows = st.lists(st.floats(width=32, allow_nan=False, allow_infinity=False), min_size=10, max_size=10)


@given(batch=st.lists(finite_rows, min_size=1, max_size=6))
def test_any_finite_batch_gives_a_probability_row_per_input_row(shared_engine, batch):
    # |weight| <= 0.05 keeps every Linear result of finite float32 inputs finite.
    out = shared_engine.run(batch)
    assert len(out) == len(batch)
    for row in out:
        assert len(row) == 3
        assert all(0.0 <= v <= 1.0 for v in row)
        assert math.isclose(sum(row), 1.0, abs_tol=1e-6)
    assert shared_engine.run(batch) == out
    assert shared_engine.run(batch[::-1]) == out[::-1]
    assert [shared_engine.run([row])[0] for row in batch] == out


@pytest.mark.parametrize("row", [
    pytest.param(ZEROS, id="zeros"),
    pytest.param([-0.0] * 10, id="negative zeros"),
    pytest.param([math.nan] + [1.0] * 9, id="NaN first"),
    pytest.param([1.0] * 9 + [math.nan], id="NaN last"),
    pytest.param([math.nan] * 10, id="all NaN"),
])
def test_rows_whose_linear_results_vanish_give_exact_thirds(engine, row):
    # All three Linear results are 0 or NaN, which ReLU turns into +0.0.
    assert engine.run([row, PROBE, row])[::2] == [[THIRD] * 3] * 2


@pytest.mark.parametrize("k", [0, 9])
def test_an_infinite_input_gives_nan_or_thirds_and_leaves_other_rows_alone(engine, k):
    plus, minus = list(ZEROS), list(ZEROS)
    plus[k], minus[k] = math.inf, -math.inf
    alone = engine.run([PROBE])[0]
    *rows, probe = engine.run([plus, minus, PROBE])
    # A +inf Linear result makes softmax compute inf - inf; a column of weights sends +inf to a
    # Linear result under at least one of the two signs.
    kinds = ["nan" if all(map(math.isnan, r)) else "thirds" if r == [THIRD] * 3 else "other" for r in rows]
    assert "other" not in kinds and "nan" in kinds, rows
    assert probe == alone


@pytest.mark.parametrize("scale", [100.0, -100.0])
def test_weights_lie_within_a_twentieth(shared_engine, scale):
    # A unit row times `scale` puts weight * scale into the logits, so no two outputs of a row
    # differ by more than a factor exp(0.05 * 100).
    rows = [[scale if i == k else 0.0 for i in range(10)] for k in range(10)]
    for row in shared_engine.run(rows):
        assert min(row) >= max(row) * math.exp(-5.0001)


BAD_WIDTHS = [
    pytest.param([[0.0] * 9], 0, 9, id="9 values"),
    pytest.param([[0.0] * 11], 0, 11, id="11 values"),
    pytest.param([[]], 0, 0, id="first row empty"),
    pytest.param([[], ZEROS], 0, 0, id="first row empty then full"),
    pytest.param([ZEROS, [0.0] * 9], 1, 9, id="second row short"),
    pytest.param([ZEROS, [0.0] * 5, [0.0] * 15], 1, 5, id="ragged with a total of 3 x 10"),
    pytest.param([ZEROS, ZEROS, ZEROS, [0.0] * 1000], 3, 1000, id="last row long"),
]


@pytest.mark.parametrize("method", ["run", "benchmark"])
@pytest.mark.parametrize("batch, row, width", BAD_WIDTHS)
def test_rows_not_ten_values_wide_are_refused(engine, method, batch, row, width, engine_state):
    before = engine_state(engine)
    message = f"Engine Error: Input row {row} has {width} values; the model expects rows of 10 values"
    with pytest.raises(m.EngineException, match=f"^{re.escape(message)}$"):
        getattr(engine, method)(batch)
    assert engine_state(engine) == before


def test_empty_batch_needs_a_model_and_then_gives_an_empty_result(model_path):
    engine = m.Engine(m.Device.CPU)
    with pytest.raises(m.EngineException, match="^Engine Error: No model loaded$"):
        engine.run([])
    engine.load_model(model_path)
    assert engine.run([]) == []


# ---------------------------------------------------------------------------------------------
# load_model


def with_sections(**header_fields):
    return vynfile.build_model(**SECTIONS, **header_fields)


@pytest.mark.parametrize("contents", [
    pytest.param(vynfile.build_model(), id="all sections empty"),
    pytest.param(vynfile.build_model(b"meta", b"graph", b"weights", checksums=False), id="unchecked sections"),
    pytest.param(with_sections(version=2), id="version 2"),
])
def test_files_the_network_does_not_need_load(tmp_path, contents):
    path = tmp_path / "model.vyn"
    path.write_bytes(contents)
    engine = m.Engine(m.Device.CPU)
    engine.load_model(str(path))
    assert engine.is_model_loaded()
    assert engine.run([ZEROS]) == [[THIRD] * 3]


def test_each_load_appends_three_operators_and_replaces_the_path(tmp_path):
    engine = m.Engine(m.Device.CPU)
    for loads in (1, 2, 3):
        path = vynfile.write_model(tmp_path / f"model{loads}.vyn", **SECTIONS)
        engine.load_model(path)
        assert engine.get_model_info() == f"Model: {path}\nDevice: CPU\nOperators: {3 * loads}"


@pytest.mark.parametrize("method", ["run", "benchmark"])
def test_run_after_a_second_load_is_refused_rather_than_reading_past_the_data(engine, model_path, method):
    # The second Linear layer expects rows of 10 values and receives the first softmax's 3.
    engine.load_model(model_path)
    message = "Engine Error: Linear operator expects rows of 10 values, got shape [2, 3] with 6 values"
    with pytest.raises(m.EngineException, match=f"^{re.escape(message)}$"):
        getattr(engine, method)([ZEROS, PROBE])
    assert engine.get_model_info().endswith("Operators: 6")


def test_undecodable_bytes_path_still_raises_the_module_exception(tmp_path):
    engine = m.Engine(m.Device.CPU)
    missing = os.fsencode(tmp_path) + b"/\xff\xfe.vyn"
    with pytest.raises(m.EngineException) as info:
        engine.load_model(missing)
    assert str(info.value) == "Engine Error: Invalid VYN file: " + missing.decode("utf-8", "replace")

    present = os.fsencode(tmp_path) + b"/\xff.vyn"
    with open(present, "wb") as f:
        f.write(with_sections())
    engine.load_model(present)
    assert engine.run([ZEROS]) == [[THIRD] * 3]


# ---------------------------------------------------------------------------------------------
# get_model_info


@pytest.mark.parametrize("device, name", [(m.Device.CPU, "CPU"), (m.Device.CUDA, "CUDA"), (m.Device.AUTO, "AUTO")])
def test_model_info_names_path_device_and_operator_count(tmp_path, device, name):
    engine = m.Engine(device)
    assert engine.get_model_info() == "No model loaded"
    folder = tmp_path / "models with spaces, ünïcode"
    folder.mkdir()
    path = vynfile.write_model(folder / "mödel.vyn", **SECTIONS)
    engine.load_model(path)
    assert engine.get_model_info() == f"Model: {path}\nDevice: {name}\nOperators: 3"


# ---------------------------------------------------------------------------------------------
# benchmark


def test_benchmark_result_is_a_read_only_record_of_whole_microseconds(engine):
    result = engine.benchmark([PROBE] * 8, 50)
    values = {field: getattr(result, field) for field in FIELDS}
    assert all(type(v) is float and math.isfinite(v) for v in values.values())
    mean, std, low, high = values.values()
    assert 0.0 <= low <= mean + 1e-9 and mean <= high + 1e-9
    assert 0.0 <= std <= (high - low) / 2 + 1e-9  # a population deviation never exceeds half the range
    for sample in (low, high):
        assert sample * 1000 == pytest.approx(round(sample * 1000), abs=1e-6)
    for field in FIELDS:
        with pytest.raises(AttributeError):
            setattr(result, field, 123.0)
        assert getattr(result, field) == values[field]


def test_benchmark_of_one_run(engine):
    result = engine.benchmark([PROBE], 1)
    assert result.std_time_ms == 0.0
    assert result.mean_time_ms == result.min_time_ms == result.max_time_ms


@pytest.mark.parametrize("call", [
    pytest.param(lambda e: e.benchmark([PROBE]), id="default count"),
    pytest.param(lambda e: e.benchmark([PROBE], 3), id="positional count"),
    pytest.param(lambda e: e.benchmark([PROBE], num_runs=3), id="keyword count"),
    pytest.param(lambda e: e.benchmark(inputs=[PROBE], num_runs=3), id="all keywords"),
    pytest.param(lambda e: e.benchmark([], 3), id="empty batch"),
])
def test_benchmark_argument_forms(engine, call):
    result = call(engine)
    assert isinstance(result, m.BenchmarkResult)
    assert all(getattr(result, field) >= 0.0 for field in FIELDS)


@pytest.mark.parametrize("num_runs", [0, -1, -2**31])
def test_benchmark_refuses_counts_below_one(engine, num_runs, engine_state):
    before = engine_state(engine)
    with pytest.raises(ValueError):
        engine.benchmark([PROBE], num_runs)
    assert engine_state(engine) == before


@pytest.mark.parametrize("batch, num_runs", [([PROBE], 10), ([], 10), ([PROBE], -1), ([[0.0]], 10)])
def test_benchmark_without_a_model_says_so_first(batch, num_runs):
    with pytest.raises(m.EngineException, match="^Engine Error: No model loaded for benchmarking$"):
        m.Engine(m.Device.AUTO).benchmark(batch, num_runs)
