"""Engine.run_into(inputs, out): run's results, bit for bit, written into a float32 buffer the
caller provides. Every refusal and every failure leaves out as it was; out is taken only after the
batch is converted, so it may share memory with the input or change while the batch is read."""

import array
import ctypes
import pathlib
import sys
import warnings

import numpy as np
import pytest

import _vyn_core as vyn
from pace import slowed

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "benchmarks"))
import kinds  # noqa: E402
from test_batch_hostile import CHANGED, run_child  # noqa: E402

ACCEPTED = kinds.table((ROOT / "docs" / "api.md").read_text(encoding="utf-8"), kinds.ACCEPTED_HEADER)
ROWS = [[0.25 * i - 3.5 + j for i in range(10)] for j in range(4)]
SENTINEL = np.float32(-7.25)


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def sentinel_out(shape, dtype=np.float32):
    return np.full(shape, SENTINEL, dtype=dtype)


@pytest.mark.parametrize("kind, example", [(kind, example) for kind, example, _ in ACCEPTED])
def test_each_kind_the_docs_list_fills_out_as_run_returns(engine, kind, example):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        expected = engine.run(eval(example, kinds.namespace(ROWS)))
        out = sentinel_out((len(expected), 3))
        assert engine.run_into(eval(example, kinds.namespace(ROWS)), out) == len(expected)
    assert (bits(out) == bits(expected)).all()


# Rows whose results are NaN, exact thirds, and ordinary ones, in any of the buffer forms people hold.
ODD_ROWS = [[float("nan")] + [1.0] * 9, [0.0] * 10, [float("inf"), -float("inf")] + [0.0] * 8, [3.0] * 10,
            [-1e30] * 10] + [[0.5 * i - j for i in range(10)] for j in range(60)]


@pytest.mark.parametrize("make_out", [
    lambda n: np.empty((n, 3), np.float32),
    lambda n: np.empty((n, 3), "=f4"),
    lambda n: array.array("f", bytes(12 * n)),
    lambda n: memoryview(bytearray(12 * n)).cast("f", (n, 3)),
    lambda n: np.empty((n, 3), np.float32)[::1, :],
    lambda n: (ctypes.c_float * 3 * n)(),
], ids=["ndarray", "native-order dtype", "array.array", "memoryview cast", "C-contiguous view", "ctypes array"])
def test_buffer_forms_take_the_results_of_run(engine, make_out):
    out = make_out(len(ODD_ROWS))
    assert engine.run_into(np.asarray(ODD_ROWS, np.float32), out) == len(ODD_ROWS)
    assert (np.frombuffer(memoryview(out).tobytes(), np.uint32) == bits(engine.run(ODD_ROWS)).ravel()).all()


def unaligned(values):
    """A writable float32 array of `values` one byte past an aligned address, as numpy takes it
    from a byte buffer and exports it (format '=f')."""
    values = np.asarray(values, np.float32)
    array = np.frombuffer(bytearray(values.nbytes + 1), np.float32, count=values.size, offset=1).reshape(values.shape)
    assert array.ctypes.data % 4 != 0
    array[...] = values
    return array


@pytest.mark.parametrize("rows", [1, 3, 15, 17, 1001])
@pytest.mark.parametrize("where", ["out", "flat out", "input", "input and out"])
def test_unaligned_memory_is_read_and_written_as_any_other(engine, where, rows):
    # Was written through misaligned float stores, undefined behaviour that the sanitizer build
    # stops at (operators.cpp, the row path's softmax and from_planes).
    batch = np.random.default_rng(rows).uniform(-10, 10, (rows, 10)).astype(np.float32)
    expected = engine.run(batch)
    shape = (rows * 3,) if where == "flat out" else (rows, 3)
    out = unaligned(np.full(shape, SENTINEL)) if "out" in where else sentinel_out(shape)
    assert engine.run_into(unaligned(batch) if "input" in where else batch, out) == rows
    assert (bits(out).reshape(rows, 3) == bits(expected)).all()


def test_an_empty_batch_writes_nothing_and_takes_any_out_without_rows(engine):
    for out in (np.empty((0, 3), np.float32), np.empty((0, 5), np.float32), array.array("f")):
        assert engine.run_into([], out) == 0
    with pytest.raises(ValueError, match=r"^out has shape \(1, 3\); the batch of 0 rows needs no rows"):
        engine.run_into([], sentinel_out((1, 3)))


def read_only():
    out = sentinel_out((4, 3))
    out.flags.writeable = False
    return out


REFUSED_OUTS = [
    (lambda: [[0.0] * 3] * 4, TypeError,
     "out must be a writable float32 buffer, such as a numpy array of dtype float32; got list"),
    (lambda: None, TypeError, "out must be a writable float32 buffer, such as a numpy array of dtype float32; "
     "got NoneType"),
    (read_only, TypeError, "out is read-only; run_into writes its results there"),
    (lambda: bytes(48), TypeError, "out is read-only; run_into writes its results there"),
    (lambda: sentinel_out((4, 3), np.float64), TypeError,
     "out holds items of format 'd' (8 bytes); run_into writes float32 in native byte order (format 'f')"),
    (lambda: sentinel_out((4, 3), ">f4"), TypeError,
     "out holds items of format '>f' (4 bytes); run_into writes float32 in native byte order (format 'f')"),
    (lambda: sentinel_out((4, 3), np.int32), TypeError,
     "out holds items of format 'i' (4 bytes); run_into writes float32 in native byte order (format 'f')"),
    (lambda: bytearray(48), TypeError,
     "out holds items of format 'B' (1 byte); run_into writes float32 in native byte order (format 'f')"),
    (lambda: sentinel_out((3, 4)).T, TypeError, "out is not C-contiguous; run_into writes its results row after row"),
    (lambda: sentinel_out((8, 3))[::2], TypeError,
     "out is not C-contiguous; run_into writes its results row after row"),
    (lambda: sentinel_out((5, 3)), ValueError, r"out has shape (5, 3); the batch of 4 rows needs (4, 3) or, flat, (12,)"),
    (lambda: sentinel_out((4, 4)), ValueError, r"out has shape (4, 4); the batch of 4 rows needs (4, 3) or, flat, (12,)"),
    (lambda: sentinel_out((13,)), ValueError, r"out has shape (13,); the batch of 4 rows needs (4, 3) or, flat, (12,)"),
    (lambda: sentinel_out((1, 4, 3)), ValueError,
     r"out has shape (1, 4, 3); the batch of 4 rows needs (4, 3) or, flat, (12,)"),
    (lambda: np.array(SENTINEL), ValueError, r"out has shape (); the batch of 4 rows needs (4, 3) or, flat, (12,)"),
]


def contents(out):
    return out.tobytes() if isinstance(out, np.ndarray) else bytes(out) if isinstance(out, bytearray) else None


@pytest.mark.parametrize("make_out, raised, message", REFUSED_OUTS)
def test_each_refused_out_is_named_and_left_as_it_was(engine, make_out, raised, message):
    out = make_out()
    before = contents(out)
    with pytest.raises(raised) as refused:
        engine.run_into(ROWS, out)
    assert str(refused.value) == message
    assert contents(out) == before


def twice_loaded(model_path):
    engine = vyn.Engine(vyn.Device.CPU)
    engine.load_model(model_path)
    engine.load_model(model_path)
    return engine


# Failures of the engine or of the batch: the same exception and text as run's, and out unchanged.
@pytest.mark.parametrize("make_engine, batch", [
    (lambda path: vyn.Engine(vyn.Device.CPU), ROWS),
    (lambda path: vyn.Engine(vyn.Device.CPU), []),
    (None, [[1.0] * 9] * 4),
    (None, [[1.0] * 10] * 3 + [["x"] * 10]),
    (None, [[None] * 10] * 400),
    (twice_loaded, ROWS),
], ids=["no model", "no model, empty batch", "short rows", "refused value", "large refused batch", "chain refused"])
def test_a_failing_run_raises_what_run_raises_and_writes_nothing(engine, model_path, make_engine, batch):
    engine = make_engine(model_path) if make_engine else engine
    with pytest.raises(Exception) as by_run:
        engine.run(batch)
    out = sentinel_out((len(batch), 3))
    with pytest.raises(type(by_run.value)) as by_run_into:
        engine.run_into(batch, out)
    if isinstance(by_run.value, TypeError):
        # The binding library's text, with run_into's name and signature, and run's short form
        # for a large batch: the batch quoted as run quotes it, and the same line naming the
        # refused value.
        text = str(by_run_into.value)
        assert text.startswith("run_into(): incompatible function arguments.") and len(text) < 5000
        assert str(by_run.value).splitlines()[-1] in text
    else:
        assert str(by_run_into.value) == str(by_run.value)
    assert (out == SENTINEL).all()


# The input array is read where it lies: an out that starts ahead of the rows still to be read
# (7000, 7030) would overwrite them if the results were written while the run reads.
@pytest.mark.parametrize("offset", [0, 7, 30, 7000, 7030])
def test_out_overlapping_the_input_gets_the_results_of_the_input_as_it_was(engine, offset):
    memory = np.random.default_rng(offset).uniform(-10, 10, 1000 * 10 + 64).astype(np.float32)
    batch = memory[:10_000].reshape(1000, 10)
    expected = engine.run(batch.copy())
    out = memory[offset:offset + 3000].reshape(1000, 3)
    assert engine.run_into(batch, out) == 1000
    assert (bits(out) == bits(expected)).all()


class Resizing:
    """A value whose float() first calls `change`: code that runs while the batch is converted."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        self.change()
        return 0.5


def test_out_is_taken_after_the_batch_is_converted(engine):
    # An item's __float__ grows out from one row's room to the batch's: the grown buffer is the
    # one written. Then one that shrinks it: refused by its new shape, nothing written past it.
    out = array.array("f", [SENTINEL] * 3)
    batch = [[Resizing(lambda: out.extend([SENTINEL] * 9))] + [1.0] * 9] + [[0.5] * 10] * 3
    assert engine.run_into(batch, out) == 4
    assert list(out) == [v for row in engine.run([[0.5] + [1.0] * 9] + [[0.5] * 10] * 3) for v in row]

    out = array.array("f", [SENTINEL] * 12)
    batch = [[Resizing(lambda: out.__delitem__(slice(3, None)))] + [1.0] * 9] + [[0.5] * 10] * 3
    with pytest.raises(ValueError, match=r"^out has shape \(3,\); the batch of 4 rows needs \(4, 3\)"):
        engine.run_into(batch, out)
    assert list(out) == [SENTINEL] * 3


def test_out_cannot_be_resized_by_a_signal_handler_while_it_is_written(engine):
    # The checkpoint between blocks of rows runs the handlers, with out's buffer exported: the
    # array refuses to grow then. Outside the calls it grows, and is put back at once.
    import signal

    out = array.array("f", [SENTINEL] * (3 * 600_000))
    refusals = []

    def handler(signum, frame):
        try:
            out.append(0.0)
            out.pop()
        except BufferError as e:
            refusals.append(e)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        batch = np.random.default_rng(5).uniform(-10, 10, (600_000, 10)).astype(np.float32)
        for _ in range(20):
            engine.run_into(batch, out)
            if refusals:
                break
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert refusals, "no handler ran during a call"


# Ctrl-C from outside while run_into is called again and again with two batches into one out: at
# the interrupt out holds one batch's results whole (or the sentinel), never a mix.
INTERRUPTED_RUN_INTO = """
import signal, sys, time
import numpy as np
import _vyn_core as vc
signal.signal(signal.SIGINT, signal.default_int_handler)
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
rows = int(sys.argv[2])
rng = np.random.default_rng(1)
batches = [rng.uniform(-10, 10, (rows, 10)).astype(np.float32) for _ in range(2)]
expected = [np.empty((rows, 3), np.float32) for _ in range(2)]
for b, e in zip(batches, expected):
    engine.run_into(b, e)
out = np.full((rows, 3), -7.25, np.float32)
print("started", flush=True)
try:
    while True:
        for b in batches:
            engine.run_into(b, out)
except KeyboardInterrupt:
    print(time.process_time(), flush=True)
whole = [np.array_equal(out.view(np.uint32), e.view(np.uint32)) for e in expected] + [bool((out == -7.25).all())]
assert sum(whole) == 1, whole
again = np.empty((rows, 3), np.float32)
engine.run_into(batches[0], again)
assert np.array_equal(again.view(np.uint32), expected[0].view(np.uint32))
"""


def test_ctrl_c_during_run_into_leaves_one_whole_result(model_path, interrupted_child):
    out, sent = interrupted_child(INTERRUPTED_RUN_INTO, model_path, 2_000_000, after=0.5, timeout=60)
    assert float(out) - sent < slowed(1.0)


# A timer's handler that, once during a long run_into (2,000,000 rows: computed aside, with
# checkpoints between blocks of rows), frees, replaces or reshapes out. Prints the call's outcome,
# whether the handler acted during it, and whether the memory out was given and any memory it had
# that is still alive hold what they held: nothing was written to either.
OUT_CHANGED_BY_HANDLER = """
import json, signal, sys
import numpy as np
import _vyn_core as vc
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
rows = 2_000_000
batch = np.ones((rows, 10), np.float32)
def new_data(array, fill):
    array.__setstate__(np.full(array.shape, fill, array.dtype).__reduce__()[2])
{make}
acted, calling = [], [False]
def handler(signum, frame):
    if calling[0] and not acted:
        acted.append(True)
        {action}
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.001)
try:
    calling[0] = True
    engine.run_into(batch, out)
    outcome = {"rows written": True}
except Exception as e:
    outcome = {"error": type(e).__name__, "text": str(e)}
calling[0] = False
signal.setitimer(signal.ITIMER_REAL, 0)
outcome.update(acted=acted == [True], untouched=bool({untouched}))
print(json.dumps(outcome))
"""

OUT = "out = np.full((rows, 3), -7.25, np.float32)"
KEPT = "keeper = np.full((rows, 3), -7.25, np.float32); out = keeper[:]"
VIEWED = "owner = np.full((rows + 1, 3), -7.25, np.float32); out = owner[:rows]"
SHOWN = "owner = np.full((rows, 3), -7.25, np.float32); out = memoryview(owner)"
# make, action, what still holds what it held afterwards
OUT_CHANGES = {
    "out resized": (OUT, "out.resize((1, 3), refcheck=False)", "(out == -7.25).all()"),
    "out grown": (OUT, "out.resize((2 * rows, 3), refcheck=False)",
                  "(out[:rows] == -7.25).all() and (out[rows:] == 0).all()"),
    "out given new data": (OUT, "new_data(out, 5.5)", "(out == 5.5).all()"),
    "out given new data, its memory kept by another array": (KEPT, "new_data(out, 5.5)",
                                                             "(out == 5.5).all() and (keeper == -7.25).all()"),
    "array that out views resized": (VIEWED, "owner.resize((1, 3), refcheck=False)", "(owner == -7.25).all()"),
    "array that out views given new data": (VIEWED, "new_data(owner, 5.5)", "(owner == 5.5).all()"),
    "array a memoryview out shows resized": (SHOWN, "owner.resize((1, 3), refcheck=False)", "(owner == -7.25).all()"),
    "out reshaped in place": (OUT, "out.shape = (3 * rows,)", "(out == -7.25).all()"),
    "out relabelled": (OUT, "out.dtype = np.int32", "(out.view(np.float32) == -7.25).all()"),
}


@pytest.mark.parametrize("make, action, untouched", OUT_CHANGES.values(), ids=OUT_CHANGES.keys())
def test_a_handler_that_changes_out_during_the_run_stops_the_call_before_it_writes(model_path, make, action,
                                                                                   untouched):
    # Before, out was written once the run was complete, wherever its memory had been: freed memory
    # (a crash, or another array's values), the new memory, or an out of another shape or dtype.
    script = OUT_CHANGED_BY_HANDLER.replace("{make}", make).replace("{action}", action).replace(
        "{untouched}", untouched)
    assert run_child(script, model_path) == {**CHANGED, "acted": True, "untouched": True}
