"""Signals during one long run or load: handlers run while the batch is converted, computed and turned
into result lists, and while a model file is read. A handler that raises ends the call with its
exception, one that returns lets it go on; either way the collector setting comes back and the
engine runs as before. Each case runs in a child process, where signals can be sent and a relapse
cannot hang the suite."""

import json
import resource
import subprocess
import sys

import pytest

from pace import SLOWDOWN, long_call, slowed

# Sets `batch`: ROWS rows of ten values ROW, in the form argv[1] names: a float32, int64 or object
# array, lists, or a deque of lists. The list batches repeat one row object: the conversion still
# reads every row, and the batch takes little memory.
MAKE_BATCH = """
import collections
import numpy as np
kind = sys.argv[1]
ROW = list(range(10)) if kind == "int64" else [0.1 * k for k in range(10)]
ROWS = {rows}
if kind in ("lists", "deque"):
    batch = [ROW] * ROWS if kind == "lists" else collections.deque([ROW] * ROWS)
else:
    batch = np.tile(np.array(ROW, dict(array=np.float32, int64=np.int64, objects=object)[kind]), (ROWS, 1))
"""

# A timer signal every 5 ms of the process's processor time, whose handler notes when it ran and
# raises once, when a deadline has passed; prints what a caller saw, as JSON. Time is the processor
# time the process spent (the clock of ITIMER_PROF), which other work on the machine does not
# lengthen and an emulator lengthens for the whole call alike.
TIMER_HANDLER = """
import gc, json, signal, sys, time
import _vyn_core as vc
""" + MAKE_BATCH.format(rows="int(sys.argv[3])") + """
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[2])
expected = engine.run([ROW])
seen, stop_at = [], [float("inf")]

def handler(signum, frame):
    seen.append(time.process_time())
    if seen[-1] > stop_at[0]:
        stop_at[0] = float("inf")
        raise KeyboardInterrupt

signal.signal(signal.SIGPROF, handler)
signal.setitimer(signal.ITIMER_PROF, 0.005, 0.005)
t0 = time.process_time()
out = engine.run(batch)
t1 = time.process_time()
during = [t for t in seen if t0 <= t <= t1]
report = {"same": out == expected * ROWS, "handled": len(during),
          "longest_gap": max(b - a for a, b in zip([t0] + during, during + [t1]))}
del out
# Raised a third of the way through the call, when the result lists are being built; timed again,
# since the first call, which touches memory first, may take twice as long as the next.
t2 = time.process_time()
engine.run(batch)
duration = min(t1 - t0, time.process_time() - t2)
for enabled in (True, False):
    gc.enable() if enabled else gc.disable()
    stop_at[0] = time.process_time() + duration / 3
    try:
        engine.run(batch)
        report[f"collector {enabled}"] = "finished"
    except KeyboardInterrupt:
        report[f"collector {enabled}"] = gc.isenabled() == enabled
signal.setitimer(signal.ITIMER_PROF, 0)
report["usable"] = engine.run([ROW]) == expected
print(json.dumps(report))
"""


@pytest.mark.parametrize("kind", ["array", "lists", "int64", "objects", "deque"])
def test_signal_handlers_run_during_a_long_run(model_path, kind):
    done = subprocess.run([sys.executable, "-c", TIMER_HANDLER, kind, model_path, str(long_call(1_000_000))],
                          capture_output=True, text=True, timeout=slowed(300))
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    # Before, the handler ran once, after the call: the interpreter runs handlers between bytecodes.
    # The layers check between blocks of half a million rows, which an emulator takes long over.
    assert report["same"] and report["handled"] >= 3
    assert report["longest_gap"] < slowed(1.0)
    assert report["collector True"] is True and report["collector False"] is True
    assert report["usable"]


# Ctrl-C from outside during one long run; prints the moment the interrupt came through.
INTERRUPTED_RUN = """
import gc, signal, sys, time
import _vyn_core as vc
signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores
""" + MAKE_BATCH.format(rows="int(sys.argv[3])") + """
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[2])
expected = engine.run([ROW])
print("started", flush=True)
try:
    engine.run(batch)
except KeyboardInterrupt:
    print(time.process_time(), flush=True)
assert gc.isenabled()
assert engine.run([ROW] * 3) == expected * 3
"""


@pytest.mark.parametrize("kind, rows", [("array", 6_000_000), ("lists", 6_000_000), ("int64", 3_000_000),
                                        ("objects", 3_000_000)])
def test_ctrl_c_stops_a_long_run(model_path, interrupted_child, kind, rows):
    # The whole result, millions of rows, was built and then thrown away: seconds. An int64 array
    # took the generic conversion, which checked no signal: 25 s.
    out, sent = interrupted_child(INTERRUPTED_RUN, kind, model_path, rows, after=0.3, timeout=60)
    assert float(out) - sent < slowed(1.0)


# Ctrl-C from outside during loads, one after another, of a model whose three sections each cover the
# same 1 GiB: every load reads 3 GiB and fails on the weights checksum, until the interrupt. Prints
# the moment it came through.
INTERRUPTED_LOAD = """
import signal, sys, time
import _vyn_core as vc
signal.signal(signal.SIGINT, signal.default_int_handler)
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
before = engine.get_model_info(), engine.run([[0.5] * 10])
print("started", flush=True)
try:
    while True:
        try:
            engine.load_model(sys.argv[2])
        except vc.EngineException as e:
            assert str(e).endswith("Loader Error: Weights checksum mismatch"), e
except KeyboardInterrupt:
    print(time.process_time(), flush=True)
assert engine.is_model_loaded() and (engine.get_model_info(), engine.run([[0.5] * 10])) == before
"""


def test_ctrl_c_stops_a_long_load(model_path, sparse_model, interrupted_child):
    # Loaded whole, the file took seconds and held 1 GiB of memory before the interrupt came through.
    big = sparse_model("big.vyn", 1 << 30, {"metadata": 0, "graph": 0, "weights": 1})
    out, sent = interrupted_child(INTERRUPTED_LOAD, model_path, big, after=0.3, timeout=60)
    assert float(out) - sent < slowed(1.0)


# Items whose __float__ sleeps: Ctrl-C raises KeyboardInterrupt inside one of them. Prints the
# moment it came through and how often each item was converted.
SLOW_ITEMS = """
import signal, sys, time
import _vyn_core as vc
signal.signal(signal.SIGINT, signal.default_int_handler)

class Slow:
    def __init__(self):
        self.calls = 0

    def __float__(self):
        if not started:
            started.append(True)
            print("started", flush=True)
        self.calls += 1
        time.sleep(0.01)
        return 0.5

started = []
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
items = [Slow() for _ in range(10_000)]
rows = [items[i:i + 10] for i in range(0, len(items), 10)]
if sys.argv[2] == "object array":
    import numpy as np
    batch = np.empty((len(rows), 10), dtype=object)
    batch[:] = rows
else:
    batch = rows
try:
    engine.run(batch)
except KeyboardInterrupt:
    print(time.process_time(), max(item.calls for item in items), flush=True)
assert engine.run([[0.5] * 10]) == engine.run([[Slow() for _ in range(10)]])
"""


@pytest.mark.parametrize("form", ["lists", "object array"])
def test_ctrl_c_inside_a_slow_float_conversion(model_path, interrupted_child, form):
    # The standard conversion cleared the KeyboardInterrupt, called __float__ again and went on.
    out, sent = interrupted_child(SLOW_ITEMS, model_path, form, after=0.2, timeout=20)
    arrived, most_calls = out.split()
    assert float(arrived) - sent < slowed(1.0)
    assert most_calls == "1"


# Handlers that reach for what the run holds: one looks into every list the collector tracks, which
# a result list with unfilled slots must not be among; the other loads the model into the running
# engine. Prints what each run gave.
MEDDLING_HANDLERS = """
import gc, signal, sys
import _vyn_core as vc
""" + MAKE_BATCH.format(rows=300_000) + """
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[2])
expected = engine.run([ROW])

def walk_the_collector():
    for obj in gc.get_objects():
        if type(obj) is list and len(obj) > 1000:
            sum(len(row) for row in obj if type(row) is list)

def load_once():
    if not loads:
        loads.append(engine.load_model(sys.argv[2]))

def handler(signum, frame):
    meddle()
    signal.setitimer(signal.ITIMER_REAL, 0.002)  # the next one only after this one is done

signal.signal(signal.SIGALRM, handler)
for meddle in (walk_the_collector, load_once):
    loads = []
    signal.setitimer(signal.ITIMER_REAL, 0.002)
    try:
        print("same" if engine.run(batch) == expected * ROWS else "different")
    except vc.EngineException as e:
        print(e)
    signal.setitimer(signal.ITIMER_REAL, 0)
print(len(loads))
"""


def test_handlers_may_walk_the_collector_and_load_a_model_during_a_run(model_path):
    done = subprocess.run([sys.executable, "-c", MEDDLING_HANDLERS, "array", model_path], capture_output=True,
                          text=True, timeout=slowed(300))
    assert done.returncode == 0, done.stderr
    walked, loaded, loads = done.stdout.splitlines()
    assert walked == "same"
    # Loaded before the Softmax ran, the model's second Linear layer refuses the Softmax's rows of
    # 3; loaded later, the run completes as it began.
    assert loaded in ("same", "Engine Error: Linear operator expects rows of 10 values, got shape "
                              "[300000, 3] with 900000 values")
    assert loads == "1"


# Ctrl-C from outside while one batch of slowly converted items is read: a row of ten million
# Decimals in an object array, an object array of rows 300 wide, a zip of C iterators, which is
# used up before anything is converted, a map that makes rows of 100,000 values, rows of one
# Decimal of a million digits, whose float() is C code of 10 ms; each with argv[3] times fewer
# rows (or values).
# Prints the processor time when the interrupt came through and how much the whole conversion
# takes when nothing stops it.
INTERRUPTED_CONVERSION = """
import decimal, itertools, signal, sys, time
import numpy as np
import _vyn_core as vc
signal.signal(signal.SIGINT, signal.default_int_handler)
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
kind, fewer = sys.argv[2], int(sys.argv[3])

def make():
    if kind == "object row":
        return [np.full(10_000_000 // fewer, decimal.Decimal("0.5"), dtype=object)]
    if kind == "wide object rows":
        return np.full((40_000 // fewer, 300), decimal.Decimal("0.5"), dtype=object)
    if kind == "map of wide rows":
        return map(tuple, itertools.repeat([0.5] * 100_000, 800 // fewer))
    if kind == "slow C items":
        return [[decimal.Decimal("9007199254740993" + "0" * 999_984)]] * (300 // fewer)
    return zip(*[range(2_000_000 // fewer)] * 10)

batch = make()
print("started", flush=True)
try:
    engine.run(batch)
except KeyboardInterrupt:
    print(time.process_time(), flush=True)
except vc.EngineException:  # the rows are not ten wide, which only a finished conversion finds
    print("finished", flush=True)
batch = make()
t0 = time.process_time()
try:
    engine.run(batch)
except vc.EngineException:
    pass
print(time.process_time() - t0)
"""


@pytest.mark.parametrize("kind", ["object row", "wide object rows", "zip", "map of wide rows", "slow C items"])
def test_ctrl_c_stops_a_long_conversion_within_its_rows(model_path, interrupted_child, kind):
    # Signals were checked between rows only, and never while a zip was made into a tuple: the
    # interrupt came through after 2 to 4 s, when the conversion was done. Later they were checked
    # every 4,096 elements of a map, however wide, every so many rows and values, however slow
    # each, and not while the lengths of rows were written: 1 to 4 s late.
    # An emulator takes from three to seven times as long: a fifth of each batch still lasts longer
    # there than the whole does here, and several times the wait before the interrupt. Not the map's
    # rows: a budget between two signal checks is a few of its rows, which a fifth of the map would
    # leave too few of for the interrupt to come through well before the end.
    fewer = 1 if kind == "map of wide rows" else max(1, SLOWDOWN // 2)
    out, sent = interrupted_child(INTERRUPTED_CONVERSION, model_path, kind, fewer, after=0.2, timeout=120)
    arrived, whole = out.split()
    assert arrived != "finished"
    assert float(arrived) - sent < min(slowed(1.0), float(whole) / 2)


# A timer's handler that calls the engine again, during a run long enough to reach a checkpoint
# (524,289 rows), which the handler's own call reaches in turn: calls nested from handlers until
# something stops them. The default 8 MiB stack and recursion limit of 1,000, both divided by 16,
# keep the memory small: each nested call holds its result, 6 MB. Prints how the outermost call
# ended and how deep the nesting went.
NESTED_FROM_HANDLERS = """
import json, signal, sys
import numpy as np
import _vyn_core as vc
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
method = sys.argv[2]
rows = 524_289
batch = np.ones((rows, 10), np.float32)
depth, deepest, stopped = [0], [0], []
def call(signum=None, frame=None):
    if stopped:
        return
    depth[0] += 1
    deepest[0] = max(deepest[0], depth[0])
    try:
        if method == "run":
            engine.run(batch)
        else:
            engine.run_into(batch, np.empty((rows, 3), np.float32))
    except RecursionError:
        stopped.append(True)
        raise
    finally:
        depth[0] -= 1
sys.setrecursionlimit(1000 // 16)
signal.signal(signal.SIGALRM, call)
signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
try:
    call()
    ended = "returned"
except RecursionError:
    ended = "RecursionError"
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"ended": ended, "deepest": deepest[0]}))
"""


def limit_stack():
    """In the child, before it starts: its main thread's stack, 8 MiB / 16."""
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    resource.setrlimit(resource.RLIMIT_STACK, ((8 << 20) // 16, hard))


@pytest.mark.parametrize("method", ["run", "run_into"])
def test_calls_nested_from_handlers_end_in_recursion_error(model_path, method):
    # Each nested call held 32 KiB of block buffers on the C stack, and the handler that made it
    # counted as no step of the recursion limit: the stack ran out first (SIGSEGV).
    done = subprocess.run([sys.executable, "-c", NESTED_FROM_HANDLERS, model_path, method], capture_output=True,
                          text=True, timeout=300, preexec_fn=limit_stack)
    assert done.returncode == 0, done.stderr[-3000:]
    report = json.loads(done.stdout)
    assert report["ended"] == "RecursionError" and report["deepest"] >= 10, report
