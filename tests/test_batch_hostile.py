"""Batches that fight back: Python code that replaces an array's memory while it is read, a
processor that reads subnormals as zero, batches too large for any memory, and one bad value in a
large batch.

Whatever can crash runs in a child process, and the test asserts that no signal ended it.
"""

import collections
import json
import operator
import platform
import re
import subprocess
import sys

import numpy as np
import pytest

import _vyn_core as m
from pace import slowed

# Prints what a run of `batch` gave, as JSON: the rows, or the exception's class and text.
OUTCOME = """
try:
    out = engine.run(batch)
    print(json.dumps({"rows": len(out), "same": all(r == expected for r in out)}))
except Exception as e:
    print(json.dumps({"error": type(e).__name__, "text": str(e)[:300]}))
"""

SETUP = """
import json, signal, sys
import numpy as np
import _vyn_core as vc
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
expected = engine.run([[1.0] * 10])[0]
def new_state(array, shape):
    # What pickle hands ndarray.__setstate__: the array is given new data, the old data freed.
    array.__setstate__(np.zeros(shape, array.dtype).__reduce__()[2])
"""

# Python code that runs in the middle of a conversion and frees the memory being read: an item's
# __float__, or a timer's handler at a signal check.
ITEM_FREES = SETUP + """
class Item:
    def __float__(self):
        {action}
        return 1.0
{make}
""" + OUTCOME

HANDLER_FREES = SETUP + """
dtype = sys.argv[2]
{make}
done = []
def handler(signum, frame):
    if not done:
        done.append({action})
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.001)
""" + OUTCOME + """
signal.setitimer(signal.ITIMER_REAL, 0)
"""

OBJECT_ROW = "row = np.full(1_000_000, 1.0, dtype=object); row[0] = Item(); batch = [row]"
OBJECT_BATCH = "batch = np.full((100_000, 10), 1.0, dtype=object); batch[0, 3] = Item()"
VIEWED_ROW = "owner = np.full(2_000_000, 1.0, dtype=object); owner[0] = Item(); batch = [owner[::2]]"
ITEM_CASES = {
    "object row given new data": (OBJECT_ROW, "new_state(row, 10)"),
    "object row resized": (OBJECT_ROW, "row.resize(10, refcheck=False)"),
    "object batch given new data": (OBJECT_BATCH, "new_state(batch, (1, 10))"),
    "object batch resized": (OBJECT_BATCH, "batch.resize((1, 10), refcheck=False)"),
    "array viewed by the row given new data": (VIEWED_ROW, "new_state(owner, 10)"),
}
NUMERIC_BATCH = "batch = np.ones((1_000_000, 10), dtype)"
NUMERIC_ROW = "batch = [np.ones(10_000_000, dtype)]"
VIEWED_BATCH = "owner = np.ones((2_000_000, 10), dtype); batch = owner[::2]"
# Back to back: a float32 one is read in place by the run, which re-checks it between its blocks.
VIEWED_ROWS = "owner = np.ones((2_000_000, 10), dtype); batch = owner[:1_000_000]"
HANDLER_CASES = {
    "batch given new data": (NUMERIC_BATCH, "new_state(batch, (1, 10))"),
    "batch resized": (NUMERIC_BATCH, "batch.resize((1, 10), refcheck=False)"),
    "row given new data": (NUMERIC_ROW, "new_state(batch[0], 10)"),
    "array viewed by the batch given new data": (VIEWED_BATCH, "new_state(owner, (1, 10))"),
    "array whose first rows are the batch given new data": (VIEWED_ROWS, "new_state(owner, (1, 10))"),
}


def fill(template, make, action):
    return template.replace("{make}", make).replace("{action}", action)


def run_child(script, *args, timeout=300):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=slowed(timeout))
    # A negative code is the signal that killed the child: before, SIGSEGV.
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


CHANGED = {"error": "RuntimeError",
           "text": "the batch changed while it was read: a numpy array in it was resized or given new data"}


@pytest.mark.parametrize("make, action", ITEM_CASES.values(), ids=ITEM_CASES.keys())
def test_an_item_that_frees_the_array_being_read_stops_the_call(model_path, make, action):
    # The item comes first, and the conversion goes on after it: before, over freed memory.
    assert run_child(fill(ITEM_FREES, make, action), model_path) == CHANGED


@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "float16", "bool", "object"])
@pytest.mark.parametrize("make, action", HANDLER_CASES.values(), ids=HANDLER_CASES.keys())
def test_a_handler_that_frees_the_array_being_read_stops_the_call(model_path, make, action, dtype):
    outcome = run_child(fill(HANDLER_FREES, make, action), model_path, dtype)
    # Either the change was seen and the call stopped, or the handler ran before the call (the
    # new data, one row) or after the conversion (the values given); never values read from
    # freed memory. A row of ten million values is then refused for its width.
    if outcome.get("error") == "EngineException":
        assert make == NUMERIC_ROW and "Input row 0 has 10000000 values" in outcome["text"], outcome
    elif "error" in outcome:
        assert outcome == CHANGED
    else:
        assert outcome["rows"] == 1 or (outcome["same"] and outcome["rows"] == 1_000_000), outcome


# The array's dtype replaced by Python code with a new dtype object, made after the old one was
# freed, so that it may take its address: the array is given float64 data by an item, or relabelled
# as int32 by a timer's handler. Prints what the run gave and, for the relabelled batch, how many
# distinct rows it made: one when the whole batch was read under one dtype.
NEW_DTYPE_BY_ITEM = SETUP + """
fresh = lambda name, n: np.dtype(name, metadata={"n": n})  # a dtype object of its own, freed with its array
batch = np.full((4, 10), 1.0, dtype=fresh(object, 1))
data = np.full((4, 10), 1e300).tobytes()
class Item:
    def __float__(self):
        batch.__setstate__(np.zeros((4, 10)).__reduce__()[2])
        batch.__setstate__((1, (4, 10), fresh("f8", 2), False, data))
        return 1.0
batch[0, 0] = Item()
""" + OUTCOME

# A float64 batch converted by the test probe alone, so that a handler that ran during the call ran
# during the conversion, or a float32 one, which the run reads where it lies, by run_into. Prints
# whether the handler ran during the call, and what the call gave: one distinct row when the whole
# batch was read under one dtype.
NEW_DTYPE_BY_HANDLER = """
import importlib.util, json, signal, sys
import numpy as np
import _vyn_core as vc
spec = importlib.util.spec_from_file_location("_vyn_batch_probe", sys.argv[1])
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
width, engine = sys.argv[2], vc.Engine(vc.CPU)
if width == "4":
    engine.load_model(sys.argv[3])
fresh = lambda name, n: np.dtype(name, metadata={"n": n})
batch = np.ones((2_000_000, 10), fresh("f" + width, 1))
out = np.empty((2_000_000, 3), np.float32)
during, calling = [], [False]
def handler(signum, frame):
    if not during:
        during.append(calling[0])
        batch.dtype = np.dtype("f" + width)
        batch.dtype = fresh("i" + width, 2)
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.002, 0.001)
try:
    calling[0] = True
    if width == "4":
        engine.run_into(batch, out)
        values = out
    else:
        values = np.frombuffer(probe.converted(batch)[0], np.float32).reshape(-1, 10)
    calling[0] = False
    print(json.dumps({"during": during == [True], "distinct rows": len(np.unique(values, axis=0))}))
except Exception as e:
    print(json.dumps({"during": during == [True], "error": type(e).__name__, "text": str(e)[:300]}))
signal.setitimer(signal.ITIMER_REAL, 0)
"""


def test_an_item_that_gives_the_array_a_new_dtype_stops_the_call(model_path):
    # The dtype was compared by its address alone: the new one took the old one's address, and
    # float64 bytes were read as object pointers (a crash).
    assert run_child(NEW_DTYPE_BY_ITEM, model_path) == CHANGED


@pytest.mark.parametrize("width", ["8", "4"], ids=["float64 converted", "float32 read in place"])
def test_a_handler_that_relabels_the_array_stops_the_call(batch_probe, model_path, width):
    # Before: the rows after the handler were read as float from what numpy then called an int,
    # silently. A handler that ran before or after the call leaves one dtype throughout.
    outcome = run_child(NEW_DTYPE_BY_HANDLER, batch_probe.__file__, width, model_path)
    if outcome.pop("during"):
        assert outcome == CHANGED
    else:
        assert outcome == {"distinct rows": 1}, outcome


# Sets the processor's flags for reading subnormals as zero and flushing results to zero, as
# loading a library built with -ffast-math does, then prints the float32 bits the conversion made
# of every float16 value, and numpy's, from before the flags were set.
FLUSHING_TO_ZERO = """
import ctypes, importlib.util, json, mmap, sys
import numpy as np
spec = importlib.util.spec_from_file_location("_vyn_batch_probe", sys.argv[1])
probe = importlib.util.module_from_spec(spec)
spec.loader.exec_module(probe)
halves = np.arange(1 << 16, dtype=np.uint16).view(np.float16)
expected = halves.astype(np.float32).view(np.uint32)
expected = np.where(np.isnan(halves), expected | 0x400000, expected)  # as float() gives NaNs: quiet
# stmxcsr [rdi]; ret / ldmxcsr [rdi]; ret
code = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
code.write(bytes([0x0F, 0xAE, 0x1F, 0xC3, 0x0F, 0xAE, 0x17, 0xC3]))
address = ctypes.addressof(ctypes.c_char.from_buffer(code))
signature = ctypes.CFUNCTYPE(None, ctypes.POINTER(ctypes.c_uint32))
store, load = signature(address), signature(address + 4)
csr = ctypes.c_uint32()
store(csr)
csr.value |= 0x8040  # flush to zero, denormals are zero
load(csr)
assert np.float32(1e-40) * np.float32(1.0) == 0.0  # the flags are in force
rows = {"row": [halves], "batch": halves.reshape(-1, 16), "byte-swapped": halves.astype(">f2").reshape(-1, 16)}
got = {name: np.frombuffer(probe.converted(batch)[0], np.uint32).tolist() for name, batch in rows.items()}
print(json.dumps({"expected": expected.tolist(), **got}))
"""


@pytest.mark.skipif(platform.machine() not in ("x86_64", "AMD64"), reason="sets the flags with x86-64 code")
def test_float16_widens_exactly_when_subnormals_read_as_zero(batch_probe):
    # The widening multiplied a float32 subnormal by 2^112, which those flags read as zero.
    outcome = run_child(FLUSHING_TO_ZERO, batch_probe.__file__)
    expected = outcome.pop("expected")
    assert expected[1] == 0x33800000  # the smallest subnormal half, 2^-24
    for name, bits in outcome.items():
        assert bits == expected, name


# Broadcast arrays: no memory behind them, and more values or rows than a vector can hold.
TOO_LARGE = {
    "2^62 rows": lambda: np.broadcast_to(np.int8(1), (2**62, 1)),
    "2^61 values": lambda: np.broadcast_to(np.int8(1), (2**31, 2**30)),
    "2^62 empty rows": lambda: np.zeros((2**62, 0), np.int8),
    "a row of 2^62 values": lambda: [np.broadcast_to(np.int8(1), (2**62,))],
    "a row of 2^62 values after another": lambda: [[0.5] * 10, np.broadcast_to(np.int8(1), (2**62,))],
}


@pytest.mark.parametrize("method", ["run", "benchmark"])
@pytest.mark.parametrize("make", TOO_LARGE.values(), ids=TOO_LARGE.keys())
def test_a_batch_too_large_for_a_vector_is_a_memory_error(engine, method, make):
    # Was ValueError: vector::reserve, the C++ library's text.
    with pytest.raises(MemoryError):
        getattr(engine, method)(make())


ROWS, BAD_ROW, BAD_VALUE = 100_000, 54_321, 3


def with_a_none(make_row):
    rows = [make_row([0.1 * k for k in range(10)]) for _ in range(ROWS)]
    bad = [0.1 * k for k in range(10)]
    bad[BAD_VALUE] = None
    rows[BAD_ROW] = make_row(bad)
    return rows


def object_array():
    batch = np.full((ROWS, 10), 0.5, dtype=object)
    batch[BAD_ROW, BAD_VALUE] = None
    return batch


LARGE_BATCHES = {
    "lists": lambda: with_a_none(list),
    "tuple of tuples": lambda: tuple(with_a_none(tuple)),
    "deque rows": lambda: with_a_none(collections.deque),
    "object array rows": lambda: with_a_none(lambda r: np.array(r, dtype=object)),
    "object array": object_array,
    "zip": lambda: zip(*zip(*with_a_none(tuple))),
    "generator": lambda: (row for row in with_a_none(list)),
    "list iterator": lambda: iter(with_a_none(list)),
}


def signature_lines(function):
    # The first line of the docstring is the rendered signature, with the function's name.
    name, signature = function.__doc__.splitlines()[0].split("(", 1)
    return (f"{name}(): incompatible function arguments. The following argument types are supported:\n"
            f"    1. ({signature}\n\nInvoked with: ")


@pytest.mark.parametrize("method", ["run", "benchmark"])
@pytest.mark.parametrize("make", LARGE_BATCHES.values(), ids=LARGE_BATCHES.keys())
def test_a_large_batch_is_refused_with_a_short_message_naming_the_value(engine, method, make):
    # Was the whole batch quoted, about 20.8 million characters for 100,000 lists, and no word of
    # where the None was.
    with pytest.raises(TypeError) as info:
        getattr(engine, method)(make(), *([2] if method == "benchmark" else []))
    text = str(info.value)
    assert len(text) < 5000
    assert text.startswith(signature_lines(getattr(m.Engine, method)))
    assert text.endswith(f"\nrow {BAD_ROW}, value {BAD_VALUE}: None (NoneType) is not a float")
    assert re.search(r"Invoked with: <_vyn_core\.Engine object at 0x[0-9a-f]+>, ", text)


class FloatOnSecondTry:
    """A number whose float() is refused once, then given: the conversion's second try takes it."""

    def __init__(self):
        self.tries = 0

    def __float__(self):
        self.tries += 1
        if self.tries == 1:
            raise ValueError("not yet")
        return 0.5


@pytest.mark.parametrize("batch, refused", [
    ([[0.5] * 10] * 300 + [None], "row 300: None (NoneType) is not a sequence of floats"),
    # What the first try raised was kept, and named a later refused row that had nothing to do with it.
    ([[FloatOnSecondTry()] + [0.5] * 9] + [[0.5] * 10] * 299 + [None],
     "row 300: None (NoneType) is not a sequence of floats"),
    ([[0.5] * 10] * 300 + ["0123456789"], "row 300: '0123456789' (str) is not a sequence of floats"),
    ([[0.5] * 10] * 30 + [[0.5] * 9 + [10**400]],
     f"row 30, value 9: 1{'0' * 39}...{'0' * 40} (int) is not a float: OverflowError: int too large to convert "
     "to float"),
    ([[0.5] * 10] * 30 + [[0.5] * 9 + [1j]], "row 30, value 9: 1j (complex) is not a float: TypeError: float() "
                                             "argument must be a string or a real number, not 'complex'"),
    ([np.array([0.5] * 9 + ["x"], dtype=object)] * 30, "row 0, value 9: 'x' (str) is not a float"),
    ([[0.5] * 10] * 30 + [[0.5] * 9 + ["é" * 100]], f"row 30, value 9: '{'é' * 39}...{'é' * 39}' (str) is not a float"),
], ids=["None row", "None row after a number taken on the second try", "str row", "int too large", "complex",
        "str in an object array", "long text cut by characters"])
def test_the_refusal_says_what_was_refused(engine, batch, refused):
    with pytest.raises(TypeError) as info:
        engine.run(batch)
    assert str(info.value).endswith("\n" + refused)


def test_the_summary_shows_the_ends_of_the_batch(engine):
    batch = [[float(r)] * 9 + [r] for r in range(1000)] + [[None] * 10]
    with pytest.raises(TypeError) as info:
        engine.run(batch)
    invoked = str(info.value).split("Invoked with: ")[1].split("\n")[0]
    assert invoked.endswith(", [[0.0, 0.0, 0.0, ..., 0.0, 0.0, 0], [1.0, 1.0, 1.0, ..., 1.0, 1.0, 1], "
                            "[2.0, 2.0, 2.0, ..., 2.0, 2.0, 2], ..., [998.0, 998.0, 998.0, ..., 998.0, 998.0, 998], "
                            "[999.0, 999.0, 999.0, ..., 999.0, 999.0, 999], [None, None, None, ..., None, None, None]]")


@pytest.mark.parametrize("batch", [[[0.5] * 9 + [None]], [[0.5] * 10] * 20 + [None], np.array([[None] * 10] * 20)],
                         ids=["one row", "twenty rows", "array"])
def test_a_small_batch_keeps_the_binding_librarys_whole_text(engine, batch):
    # Quoted whole, as the library quotes it: at most 256 rows and values.
    quoted = repr(batch)
    with pytest.raises(TypeError) as info:
        engine.run(batch)
    assert str(info.value) == signature_lines(m.Engine.run) + f"<_vyn_core.Engine object at {hex(id(engine))}>, " \
                                                             + quoted


# A list whose iteration never ends after its refused first row: the refusal counted the batch
# by iterating it again, with no bound and no signal check.
ENDLESS_AFTER_THE_REFUSAL = """
import itertools, json, sys
import _vyn_core as vc
class Batch(list):
    def __iter__(self):
        return itertools.chain([[None] * 10], itertools.repeat([]))
engine = vc.Engine(vc.CPU)
engine.load_model(sys.argv[1])
try:
    getattr(engine, sys.argv[2])(Batch([0]))
except TypeError as e:
    print(json.dumps(str(e).splitlines()[-1]))
"""


@pytest.mark.parametrize("method", ["run", "benchmark"])
def test_a_refusal_does_not_iterate_the_batch_again(model_path, method):
    # Ran at full speed until killed (here, by the timeout). Its length is 1, so it is quoted.
    last_line = run_child(ENDLESS_AFTER_THE_REFUSAL, model_path, method, timeout=60)
    assert re.fullmatch(r"Invoked with: <_vyn_core\.Engine object at 0x[0-9a-f]+>, \[0\]", last_line)


class RaisesInRepr:
    exc = None

    def __repr__(self):
        raise self.exc


class LenRaisesWhenCounted(collections.abc.Sequence):
    """A row of one None, whose length raises when the message counts it (its second call)."""

    exc = None

    def __init__(self):
        self.calls = 0

    def __len__(self):
        self.calls += 1
        if self.calls == 2:
            raise self.exc
        return 1

    def __getitem__(self, i):
        if i != 0:
            raise IndexError(i)
        return None


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("where", ["repr of the refused value", "length of a row"])
def test_an_interrupt_while_the_refusal_is_built_propagates(engine, where, exc):
    # Was cleared, and the call ended with the TypeError.
    if where == "repr of the refused value":
        bad = type("Bad", (RaisesInRepr,), {"exc": exc})()
        batch = [[0.5] * 10] * 300 + [[bad]]
    else:
        batch = [type("Row", (LenRaisesWhenCounted,), {"exc": exc})()]
    with pytest.raises(exc):
        engine.run(batch)


def test_a_repr_that_fails_otherwise_is_named_by_a_stand_in(engine):
    bad = type("Bad", (RaisesInRepr,), {"exc": ValueError})()
    with pytest.raises(TypeError, match=r"\nrow 300, value 0: <Bad object, whose repr failed> \(Bad\) is not a "
                                        r"float$"):
        engine.run([[0.5] * 10] * 300 + [[bad]])


# Calls whose batch is fine and another argument is not: each as (positional, keyword) arguments
# after the batch.
OTHER_ARGUMENT_REFUSED = {
    "num_runs too large": ("benchmark", (2**31,), {}),
    "num_runs a str": ("benchmark", ("x",), {}),
    "num_runs a float": ("benchmark", (1.5,), {}),
    "num_runs None": ("benchmark", (None,), {}),
    "an extra positional argument": ("benchmark", (2, 3), {}),
    "an unknown keyword": ("benchmark", (), {"runs": 2}),
    "run with a second argument": ("run", (1,), {}),
    "run with a keyword": ("run", (), {"inputs": 1}),
}


@pytest.mark.parametrize("method, args, kwargs", OTHER_ARGUMENT_REFUSED.values(), ids=OTHER_ARGUMENT_REFUSED.keys())
def test_a_refused_call_with_a_large_batch_is_summarised_whichever_argument_failed(engine, method, args, kwargs):
    # The library quoted the batch whole: 5.2 million characters for these 100,000 rows.
    with pytest.raises(TypeError) as info:
        getattr(engine, method)([[0.5] * 10] * ROWS, *args, **kwargs)
    text = str(info.value)
    assert len(text) < 2000
    assert text.startswith(signature_lines(getattr(m.Engine, method)))
    quoted = ", ".join(repr(a) for a in args) + "".join(f"; kwargs: {k}={v!r}" for k, v in kwargs.items())
    assert text.endswith(", [0.5, 0.5, 0.5, ..., 0.5, 0.5, 0.5]]" + (", " if args else "") + quoted)


@pytest.mark.parametrize("method, args", [("run", ()), ("run_into", (np.zeros((ROWS, 3), np.float32),)),
                                          ("benchmark", (2,))], ids=["run", "run_into", "benchmark"])
def test_a_refused_self_beside_a_large_batch_is_summarised(method, args):
    with pytest.raises(TypeError) as info:
        getattr(m.Engine, method)(1, [[0.5] * 10] * ROWS, *args)
    text = str(info.value)
    assert len(text) < 2000
    assert text.startswith(signature_lines(getattr(m.Engine, method)) + "1, [[0.5, 0.5, 0.5, ..., 0.5, 0.5, 0.5], ")


def test_a_call_made_while_another_converts_is_refused_with_its_own_text(engine):
    # Each of the two calls is refused, the inner one made by an item's __float__ while the outer
    # one's batch converts: each text names its own function and quotes its own arguments.
    inner = []

    class Number:
        def __float__(self):
            with pytest.raises(TypeError) as info:
                engine.benchmark([[0.5] * 10] * ROWS, "x")
            inner.append(str(info.value))
            return 0.5

    with pytest.raises(TypeError) as outer:
        engine.run([[Number()] + [0.5] * 9] + [[0.5] * 10] * 300 + [None])
    assert inner[0].startswith(signature_lines(m.Engine.benchmark)) and len(inner[0]) < 2000
    assert inner[0].endswith(", [0.5, 0.5, 0.5, ..., 0.5, 0.5, 0.5]], 'x'")
    assert str(outer.value).startswith(signature_lines(m.Engine.run))
    assert str(outer.value).endswith("\nrow 301: None (NoneType) is not a sequence of floats")


@pytest.mark.parametrize("args, kwargs", [((2**31,), {}), (("x",), {}), ((2, 3), {}), ((), {"runs": 2})],
                         ids=["num_runs too large", "num_runs a str", "an extra argument", "an unknown keyword"])
def test_a_refused_small_call_keeps_the_binding_librarys_whole_text(engine, args, kwargs):
    batch = [[0.5] * 10] * 3
    with pytest.raises(TypeError) as info:
        engine.benchmark(batch, *args, **kwargs)
    quoted = "".join(f", {a!r}" for a in args) + "".join(f"; kwargs: {k}={v!r}" for k, v in kwargs.items())
    assert str(info.value) == signature_lines(m.Engine.benchmark) + \
        f"<_vyn_core.Engine object at {hex(id(engine))}>, {batch!r}{quoted}"


def test_a_long_argument_beside_a_small_batch_is_cut(engine):
    with pytest.raises(TypeError) as info:
        engine.benchmark([[0.5] * 10], "x" * 1_000_000)
    assert str(info.value).endswith(f", [[0.5, 0.5, 0.5, ..., 0.5, 0.5, 0.5]], '{'x' * 39}...{'x' * 39}'")


# A name of a million characters, in every place where a refusal quotes one.
LONG_NAME = "N" * 1_000_000


def named(base=object, **attributes):
    return type(LONG_NAME, (base,), attributes)


def raises_named(self):
    raise named(ValueError)("no float here")


class RowOfTen(collections.abc.Sequence):
    def __len__(self):
        return 10

    def __getitem__(self, i):
        if not 0 <= i < 10:
            raise IndexError(i)
        return 0.5


def uninitialized_engine():
    engine_type = named(m.Engine)
    return engine_type.__new__(engine_type)


STRUCTURED_OUT = np.zeros(1, [(LONG_NAME, np.float32)])
# Calls, given an engine, that are refused with a long name in the message, and that name.
NAMED_REFUSALS = {
    "type of out": (lambda e: e.run_into([[0.5] * 10], named()()), LONG_NAME),
    "format of out": (lambda e: e.run_into([[0.5] * 10], STRUCTURED_OUT), memoryview(STRUCTURED_OUT).format),
    "type of a refused value": (lambda e: e.run([[0.5] * 10] * 300 + [[0.5] * 9 + [named()()]]), LONG_NAME),
    "type of a value whose repr failed": (lambda e: e.run([[0.5] * 10] * 300 + [[named(__repr__=raises_named)()]]),
                                          LONG_NAME),
    "class of what a value's float() raised": (
        lambda e: e.run([[0.5] * 10] * 300 + [[named(__float__=raises_named)()]]), LONG_NAME),
    "type of an unordered row": (lambda e: e.run([[0.5] * 10] * 300 + [named(set)(range(10))]), LONG_NAME),
    "type of a row summarised": (lambda e: e.run([named(RowOfTen)()] * 300 + [[None] * 10]), LONG_NAME),
    "an Engine subclass made without its constructor": (lambda e: uninitialized_engine().run([]), LONG_NAME),
}


def cut_by_the_interpreter(name):
    """`name` as the interpreter's own messages quote a type's name."""
    with pytest.raises(TypeError) as info:
        operator.index(type(name, (), {})())
    return re.fullmatch(r"'(.*)' object cannot be interpreted as an integer", str(info.value), re.S).group(1)


@pytest.mark.parametrize("call, name", NAMED_REFUSALS.values(), ids=NAMED_REFUSALS.keys())
def test_every_name_a_refusal_quotes_is_cut_as_the_interpreter_cuts_it(engine, call, name):
    # Each was quoted whole: a TypeError or ValueError of a million characters.
    with pytest.raises((TypeError, ValueError)) as info:
        call(engine)
    text = str(info.value)
    cut = cut_by_the_interpreter(name)
    assert len(cut) == 200 and cut in text and name[:201] not in text
    assert len(text) < 10_000
