"""Soak and thread tests: bounded in count, no timing. VYN_STRESS_SCALE divides the counts
(the sanitizer run sets it, since every call is several times slower there)."""

import gc
import math
import os
import sys
import threading

import _vyn_core as vc
import pytest
import vynfile
from pace import slowed

SCALE = max(1, int(os.environ.get("VYN_STRESS_SCALE", "1")))
MiB = 1 << 20
# ASan keeps freed blocks in quarantine and so grows the heap by design; there LeakSanitizer
# checks for leaks at exit instead of the resident size being compared.
with open("/proc/self/maps") as _maps:
    _mapped = _maps.read()
UNDER_ASAN = "libasan" in _mapped or "asan_with_fuzzer" in _mapped

BATCH = [[(r * 10 + k) % 7 - 3.0 for k in range(10)] for r in range(8)]


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def assert_flat(grow, before, after, tolerance):
    if not UNDER_ASAN:
        assert after - before < tolerance, f"resident memory grew by {(after - before) / MiB:.1f} MiB over {grow}"


def assert_probabilities(outputs, rows):
    assert len(outputs) == rows
    for out in outputs:
        assert len(out) == 3 and all(0.0 <= p <= 1.0 for p in out)
        assert math.isclose(sum(out), 1.0, abs_tol=1e-6)


def test_many_runs_keep_memory_flat(engine):
    reference = engine.run(BATCH)
    assert_probabilities(reference, len(BATCH))
    for _ in range(5_000 // SCALE):
        engine.run(BATCH)
    gc.collect()
    before = resident_bytes()
    for _ in range(100_000 // SCALE):
        out = engine.run(BATCH)
    gc.collect()
    # Each run allocates about 2 KiB (tensors and output lists): a leak of any of it over
    # 100,000 runs would be hundreds of MiB.
    assert_flat("100,000 runs", before, resident_bytes(), 8 * MiB)
    assert out == reference


def test_many_engines_keep_memory_flat(model_path):
    def cycle(count):
        for _ in range(count):
            engine = vc.Engine(vc.Device.AUTO)
            engine.load_model(model_path)
            assert engine.run(BATCH[:1])
            del engine

    cycle(200 // SCALE)
    gc.collect()
    before = resident_bytes()
    cycle(2_000 // SCALE)
    gc.collect()
    # A loaded engine holds about 2 KiB of its own; 2,000 kept alive would add several MiB.
    assert_flat("2,000 engines", before, resident_bytes(), 2 * MiB)


@pytest.fixture
def busy_switching():
    """Lets the interpreter switch threads between almost every pair of calls."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(targets):
    errors = []

    def guard(target):
        try:
            target()
        except BaseException as e:  # collected and re-raised in the main thread
            errors.append(e)

    threads = [threading.Thread(target=guard, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=slowed(120))
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    if errors:
        raise errors[0]


def operator_count(engine):
    return int(engine.get_model_info().rsplit("Operators: ", 1)[1])


def test_threads_sharing_one_engine(tmp_path, busy_switching):
    # Runs succeed with the first network's outputs until another thread loads a second time;
    # from then on the chain is 6 operators long and every non-empty run must raise.
    path = vynfile.write_model(tmp_path / "shared.vyn", metadata=b"{}", weights=b"w" * 64)
    engine = vc.Engine(vc.Device.CPU)
    engine.load_model(path)
    reference = engine.run(BATCH)
    iterations = 1_500 // SCALE
    runs_before_reload = threading.Event()
    reloaded = threading.Event()
    outcomes = {"ok": 0, "refused": 0}
    lock = threading.Lock()

    def worker():
        seen = 3
        # Keep going until the reloads are done too, so that both states get exercised.
        for i in range(20 * iterations):
            if i >= iterations and reloaded.is_set():
                break
            kind = i % 5
            if kind == 4:
                text = engine.get_model_info()
                assert text.startswith(f"Model: {path}\nDevice: CPU\nOperators: ")
                count = operator_count(engine)
                assert count % 3 == 0 and count >= seen
                seen = count
                continue
            try:
                if kind == 3:
                    result = engine.benchmark(BATCH, 2)
                    assert 0.0 <= result.min_time_ms <= result.max_time_ms
                else:
                    assert engine.run(BATCH) == reference
            except vc.EngineException as e:
                assert "expects rows of 10 values" in str(e), str(e)
                assert operator_count(engine) >= 6
                with lock:
                    outcomes["refused"] += 1
            else:
                with lock:
                    outcomes["ok"] += 1
                    if outcomes["ok"] >= 20:
                        runs_before_reload.set()
            assert engine.run([]) == []

    def loader():
        assert runs_before_reload.wait(timeout=slowed(60))
        for _ in range(3):
            engine.load_model(path)
            assert engine.is_model_loaded()
        reloaded.set()

    run_threads([worker] * 4 + [loader])
    assert operator_count(engine) == 12
    assert outcomes["ok"] >= 20 and outcomes["refused"] > 0
    with pytest.raises(vc.EngineException):
        engine.run(BATCH)


def test_threads_with_engines_of_their_own(tmp_path, busy_switching):
    iterations = 600 // SCALE
    paths = [vynfile.write_model(tmp_path / f"own{i}.vyn", weights=bytes([i]) * 50) for i in range(4)]

    def worker(path):
        engine = vc.Engine(vc.Device.AUTO)
        engine.load_model(path)
        reference = engine.run(BATCH)
        assert_probabilities(reference, len(BATCH))
        for i in range(iterations):
            if i % 10 == 0:
                assert engine.benchmark(BATCH[:2], 3).std_time_ms >= 0.0
            assert engine.run(BATCH) == reference
            assert engine.get_model_info() == f"Model: {path}\nDevice: AUTO\nOperators: 3"
        engine.load_model(path)
        assert operator_count(engine) == 6
        with pytest.raises(vc.EngineException):
            engine.run(BATCH)

    run_threads([lambda p=p: worker(p) for p in paths])
