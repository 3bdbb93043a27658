"""The batch argument of Engine.run and Engine.benchmark.

Every batch takes the module's own conversion, which reads each kind of container its quickest way:
lists and tuples by index, other sequences and iterables by iteration. Each case builds its batch
from exact lists and tuples and again from subclasses that iterate by Python code; a caller must see
the same from both, and each must be converted exactly as the binding library's generic conversion
converts it (the batch probe runs both), accepted with the same values or refused alike.
"""

import array
import collections
import decimal
import fractions
import gc
import itertools
import random
import subprocess
import sys

import pytest

import _vyn_core as m
from pace import SLOWDOWN, slowed


class PlainList(list):
    """Iterates by Python code, so the conversion has to iterate it rather than read it in place."""

    def __iter__(self):
        yield from list.__iter__(self)


class PlainTuple(tuple):
    def __iter__(self):
        yield from tuple.__iter__(self)


FAST = (list, tuple)
PLAIN = (PlainList, PlainTuple)


class FloatSub(float):
    pass


class IndexOnly:
    def __index__(self):
        return 7


class FloatReturnsStr:
    def __float__(self):
        return "1.0"


class FloatRaises:
    def __float__(self):
        raise ValueError("no float here")


class Clears:
    """Empties a container while it is being converted, then converts to 2.5."""

    def __init__(self, target):
        self.target = target

    def __float__(self):
        self.target.clear()
        return 2.5


class Backwards(list):
    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class LengthRaises(list):
    def __len__(self):
        raise ZeroDivisionError


Point = collections.namedtuple("Point", "a b c d e f g h i j")


def row_with(item, L=list):
    return L([0.25] * 9 + [item])


def gen_row():
    return (float(i) for i in range(10))


def clearing_outer(L, T):
    outer = L()
    outer.append(L([1.0] * 10))
    outer.append(L([Clears(outer)] + [0.5] * 9))
    outer.append(L([3.0] * 10))
    return outer


def clearing_own_row(L, T):
    row = L([0.5] * 10)
    row[1] = Clears(row)
    return L([row])


# The length and the width of a batch whose rows together could not fit in any machine's memory.
FAR = 10**6 // (3 if SLOWDOWN > 1 else 1)

# Each case builds its batch from the container types it is given, so that the same shape can be
# built from exact types (direct loop) and from subclasses (standard conversion).
CASES = [
    # items
    ("floats", lambda L, T: L([L([0.1 * i for i in range(10)])]), "ok"),
    ("float subclass", lambda L, T: L([row_with(FloatSub(1.5), L)]), "ok"),
    ("int", lambda L, T: L([row_with(3, L)]), "ok"),
    ("bool", lambda L, T: L([row_with(True, L)]), "ok"),
    ("int beyond float range", lambda L, T: L([row_with(10**400, L)]), TypeError),
    ("large int within range", lambda L, T: L([row_with(2**80 + 1, L)]), "ok"),
    # exact ints up to 2**53 are read directly, larger ones through float(): both sides of the edge
    ("ints at the edge of exact doubles", lambda L, T: L([L([2**53, -(2**53), 2**53 + 1, -(2**53) - 1, 2**53 - 1,
                                                           2**63 - 1, 2**24 + 1, 0, -1, 2**60 + 2**36 + 1])]), "ok"),
    ("runs of floats, ints and bools", lambda L, T: L([L([1, 2.5, 3, 4, -0.0, True, 5, 6.5, 7, False]),
                                                      T([0.5] * 5 + [1] * 5)]), "ok"),
    ("Fraction", lambda L, T: L([row_with(fractions.Fraction(1, 3), L)]), "ok"),
    ("Decimal", lambda L, T: L([row_with(decimal.Decimal("0.1"), L)]), "ok"),
    ("__index__ only", lambda L, T: L([row_with(IndexOnly(), L)]), "ok"),
    ("__float__ returns str", lambda L, T: L([row_with(FloatReturnsStr(), L)]), TypeError),
    ("__float__ raises", lambda L, T: L([row_with(FloatRaises(), L)]), TypeError),
    ("str item", lambda L, T: L([row_with("1.0", L)]), TypeError),
    ("bytes item", lambda L, T: L([row_with(b"1", L)]), TypeError),
    ("None item", lambda L, T: L([row_with(None, L)]), TypeError),
    ("complex item", lambda L, T: L([row_with(1 + 0j, L)]), TypeError),
    ("nan, inf, -inf", lambda L, T: L([L([float("nan"), float("inf"), float("-inf")] + [0.0] * 7)]), "ok"),
    ("narrowing", lambda L, T: L([L([1e300, -1e300, 1e-46, -0.0, 3.4028235677973366e38,
                                     0.1, 1 / 3, 2.0**-149, 16777217.0, -2.5])]), "ok"),
    # rows
    ("tuple rows", lambda L, T: L([T(0.5 for _ in range(10)), T([0.25] * 10)]), "ok"),
    ("tuple of rows", lambda L, T: T([L([0.5] * 10), T([1.5] * 10)]), "ok"),
    ("range row", lambda L, T: L([range(10)]), "ok"),
    ("bytearray row", lambda L, T: L([bytearray(range(10))]), "ok"),
    ("array row", lambda L, T: L([array.array("d", range(10))]), "ok"),
    ("memoryview row", lambda L, T: L([memoryview(array.array("d", range(10)))]), "ok"),
    ("dict keys row", lambda L, T: L([dict.fromkeys(range(10)).keys()]), "ok"),
    ("dict values row", lambda L, T: L([dict.fromkeys(range(10), 0.5).values()]), "ok"),
    ("deque row", lambda L, T: L([collections.deque([0.5] * 9 + [3])]), "ok"),
    ("namedtuple row", lambda L, T: L([Point(*range(10))]), "ok"),
    ("Sequence row", lambda L, T: L([collections.UserList([0.25] * 10)]), "ok"),
    ("row iterating backwards", lambda L, T: L([Backwards(range(10))]), "ok"),
    ("row whose length raises", lambda L, T: L([LengthRaises([0.5] * 10)]), ZeroDivisionError),
    ("map row", lambda L, T: L([map(float, range(10))]), "ok"),
    ("generator row", lambda L, T: L([L([0.0] * 10), gen_row()]), "ok"),
    ("zip row", lambda L, T: L([zip(range(10))]), TypeError),
    ("str row", lambda L, T: L([L([0.0] * 10), "0123456789"]), TypeError),
    ("bytes row", lambda L, T: L([b"0123456789"]), TypeError),
    ("dict row", lambda L, T: L([dict.fromkeys(range(10), 0.0)]), TypeError),
    ("list iterator row", lambda L, T: L([iter([0.0] * 10)]), "ok"),
    ("reversed row", lambda L, T: L([reversed(L([0.5] * 9 + [2]))]), "ok"),
    ("islice row", lambda L, T: L([itertools.islice(itertools.count(), 10)]), "ok"),
    ("chain row", lambda L, T: L([itertools.chain([0.5] * 5, T([1] * 5))]), "ok"),
    ("deque iterator row", lambda L, T: L([iter(collections.deque([0.5] * 10))]), "ok"),
    ("iterator of a None", lambda L, T: L([iter([0.5] * 9 + [None])]), TypeError),
    ("iterator that raises", lambda L, T: L([itertools.chain([0.5] * 9, map(int, ["x"]))]), ValueError),
    ("float row", lambda L, T: L([1.0]), TypeError),
    ("None row", lambda L, T: L([None]), TypeError),
    # whole batch
    ("generator of rows", lambda L, T: (L([0.5] * 10) for _ in range(3)), "ok"),
    ("map of rows", lambda L, T: map(L, [[0.5] * 10, [1.0] * 10]), "ok"),
    ("deque of rows", lambda L, T: collections.deque([L([0.5] * 10), T([1.0] * 10)]), "ok"),
    ("Sequence of rows", lambda L, T: collections.UserList([L([0.5] * 10), (0.25,) * 10]), "ok"),
    ("zip of columns", lambda L, T: zip(*[range(i, i + 3) for i in range(10)]), "ok"),
    ("dict keys of rows", lambda L, T: dict.fromkeys([(0.5,) * 10, (1,) * 10]).keys(), "ok"),
    ("range batch", lambda L, T: range(10), TypeError),
    ("list iterator batch", lambda L, T: iter([L([0.5] * 10)]), "ok"),
    ("repeat batch", lambda L, T: itertools.repeat(T([0.5] * 10), 3), "ok"),
    ("iterator of iterators", lambda L, T: iter([iter([1.5] * 10), reversed(range(10))]), "ok"),
    ("iterator of a dict", lambda L, T: iter([{0: 0.5}]), TypeError),
    ("set iterator batch", lambda L, T: iter({T([0.5] * 10)}), "ok"),
    ("str batch", lambda L, T: "0123456789", TypeError),
    ("bytes batch", lambda L, T: b"0123456789", TypeError),
    ("bytearray batch", lambda L, T: bytearray(10), TypeError),
    ("dict batch", lambda L, T: {0: L([0.0] * 10)}, TypeError),
    ("None batch", lambda L, T: None, TypeError),
    ("empty batch", lambda L, T: L(), "ok"),
    # row widths are checked by the engine after a successful conversion
    ("short first row", lambda L, T: L([L([0.0] * 9)]), m.EngineException),
    ("empty first row", lambda L, T: L([L()]), m.EngineException),
    ("long second row", lambda L, T: L([L([0.0] * 10), T([0.0] * 11)]), m.EngineException),
    ("ragged after many", lambda L, T: L([L([0.0] * 10)] * 50 + [L([1.0] * 3)]), m.EngineException),
    # room for a million rows as wide as the first would be 4 TB: a ragged batch must still fail
    # on its widths, not on memory (under emulation, a third as many and as wide: 444 GB)
    ("first row far wider than the rest", lambda L, T: L([L([0.0] * FAR)] + [L()] * FAR),
     m.EngineException),
    # conversion that changes the batch under its own feet
    ("item clears the batch", clearing_outer, "ok"),
    ("item clears its row", clearing_own_row, m.EngineException),
]


@pytest.mark.parametrize("make, expected", [pytest.param(make, exp, id=name) for name, make, exp in CASES])
@pytest.mark.parametrize("method", ["run", "benchmark"])
def test_direct_and_standard_conversion_agree(conversions_agree, method, make, expected):
    assert conversions_agree(method, make, FAST, PLAIN)[0] == expected


def test_messages_name_the_row_and_the_width(engine):
    with pytest.raises(m.EngineException, match=r"^Engine Error: Input row 50 has 3 values; "
                                                r"the model expects rows of 10 values$"):
        engine.run([[0.0] * 10] * 50 + [(1.0, 2.0, 3.0)])
    with pytest.raises(TypeError, match=r"^run\(\): incompatible function arguments"):
        engine.run([[0.0] * 10, [0.0] * 9 + ["x"]])


def test_refusal_comes_before_the_model_check():
    # An unloaded engine: a convertible batch reaches the engine, an unconvertible one does not.
    engine = m.Engine(m.CPU)
    with pytest.raises(m.EngineException, match="No model loaded"):
        engine.run(PlainList([[0.0] * 10]))
    with pytest.raises(TypeError):
        engine.run([[0.0] * 9 + [None]])


class Raises:
    def __init__(self, exc):
        self.exc, self.calls = exc, 0

    def _raise(self):
        self.calls += 1
        raise self.exc


class RaisesFromFloat(Raises):
    __float__ = Raises._raise


class RaisesFromIndex(Raises):
    __index__ = Raises._raise


# The item in each kind of row and batch: the conversion reaches it by index, by iteration, and
# after making a tuple of a generator. (Arrays of objects: test_batch_arrays.py.)
CONTAINERS = {
    "list row": lambda row: [row],
    "deque row": lambda row: [collections.deque(row)],
    "generator row": lambda row: [(v for v in row)],
    "deque batch": lambda row: collections.deque([tuple(row)]),
}


@pytest.mark.parametrize("container", CONTAINERS.values(), ids=CONTAINERS.keys())
@pytest.mark.parametrize("item_type", [RaisesFromFloat, RaisesFromIndex])
@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), MemoryError(), RuntimeError("no value")],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("method", ["run", "benchmark"])
def test_an_item_raising_other_than_a_refusal_ends_the_call_with_that_exception(engine, method, exc, item_type,
                                                                                 container):
    # The standard conversion clears any exception, calls __float__ again and reports the
    # arguments as incompatible: a KeyboardInterrupt became a TypeError.
    item = item_type(exc)
    with pytest.raises(type(exc)) as info:
        getattr(engine, method)(container(row_with(item)))
    assert info.value is exc
    assert item.calls == 1


UNORDERED = {
    "set row": lambda row: [set(row)],
    "frozenset row": lambda row: [[0.0] * 10, frozenset(row)],
    "set subclass row": lambda row: [type("Bag", (set,), {})(row)],
    "set row after a tuple": lambda row: (tuple(row), set(row)),
    "set batch": lambda row: {tuple(row)},
    "frozenset batch": lambda row: frozenset([tuple(row)]),
}


@pytest.mark.parametrize("make", UNORDERED.values(), ids=UNORDERED.keys())
@pytest.mark.parametrize("method", ["run", "benchmark"])
def test_unordered_rows_and_batches_are_refused(engine, method, make):
    # Taken before, in hash order: the values of a row, or the rows of a batch, silently reordered.
    row = [3.5, 1.25, 2.0, 7.0, 9.5, 100.0, -3.0, 0.5, 8.0, 6.0]
    with pytest.raises(TypeError, match=r"^a (row|batch) must be an ordered sequence( of rows)?, not \w+$"):
        getattr(engine, method)(make(row))


def test_dict_views_keep_their_order(engine, batch_probe):
    # Values read exactly, in their order: the engine's weights are drawn anew for every engine,
    # and some draws map a row and its sorted copy to the same result.
    row = [3.5, 1.25, 2.0, 7.0, 9.5, 100.0, -3.0, 0.5, 8.0, 6.0]
    values, sizes = batch_probe.converted([dict.fromkeys(row).keys(), dict(enumerate(sorted(row))).values()])
    assert (array.array("f", values).tolist(), list(sizes)) == (row + sorted(row), [10, 10])
    assert engine.run([dict.fromkeys(row).keys()]) == engine.run([row])
    assert engine.run(dict.fromkeys([tuple(row), tuple(sorted(row))]).keys()) == engine.run([row, sorted(row)])


def test_large_batch_gives_the_same_rows_both_ways(engine):
    rng = random.Random(5)
    rows = [[rng.uniform(-50.0, 50.0) for _ in range(10)] for _ in range(2000)]
    fast = engine.run(rows)
    assert fast == engine.run(PlainList(PlainList(r) for r in rows))
    assert fast == engine.run(tuple(tuple(r) for r in rows))
    assert len(fast) == 2000 and all(type(r) is list and len(r) == 3 for r in fast)
    assert all(type(v) is float for r in fast for v in r)


def test_results_are_new_objects_on_every_call(engine):
    rows = [[0.5] * 10, [0.25] * 10]
    first, second = engine.run(rows), engine.run(rows)
    assert first == second
    assert first is not second and first[0] is not second[0]


@pytest.fixture
def collector_state():
    """Sets the collector as a case asks and gives it back to the suite enabled."""
    yield lambda enabled: gc.enable() if enabled else gc.disable()
    gc.enable()


@pytest.mark.parametrize("enabled", [True, False])
def test_a_run_leaves_the_collector_as_it_found_it(engine, collector_state, enabled):
    collector_state(enabled)
    engine.run([[0.5] * 10] * 100)
    assert gc.isenabled() is enabled


def test_the_collector_is_paused_for_the_result_lists_only(engine):
    seen = []

    class Probe:
        def __float__(self):
            seen.append(gc.isenabled())
            return 0.5

    gc.collect()
    # 5,000 new lists would start several collections; paused, none has run when the call returns.
    out = engine.run([[Probe()] + [0.5] * 9] + [[0.5] * 10] * 4999)
    young = gc.get_count()[0]
    assert young >= len(out) + 1
    assert seen == [True]  # converting an argument runs Python code: the collector stays on there


# Under an address-space limit that leaves room to pack and compute a batch (the benchmark does
# both) but not to build its result lists, the run fails while building them: with MemoryError,
# not the library's TypeError about the return value, and the engine runs as before.
FAILING_BUILD = """
import gc, resource, sys
import _vyn_core as m

engine = m.Engine(m.CPU)
engine.load_model(sys.argv[1])
batch = [[0.5] * 10] * 200_000
expected = engine.run(batch[:5])
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (24 << 20),) * 2)
for enabled in (True, False):
    gc.enable() if enabled else gc.disable()
    engine.benchmark(batch, 1)
    try:
        engine.run(batch)
    except MemoryError as e:
        print(enabled, gc.isenabled(), e.__cause__ is None, engine.run(batch[:5]) == expected)
"""


def test_a_failing_result_build_raises_memory_error_and_restores_the_collector(model_path, address_space_limit):
    done = subprocess.run([sys.executable, "-c", FAILING_BUILD, str(model_path)], capture_output=True, text=True,
                          check=True, timeout=slowed(120))
    assert done.stdout.split("\n") == ["True True True True", "False False True True", ""]


@pytest.mark.parametrize("method, signature", [
    ("run", "run(self: _vyn_core.Engine, inputs: collections.abc.Sequence[collections.abc.Sequence["
            "typing.SupportsFloat | typing.SupportsIndex]]) -> list[list[float]]"),
    ("benchmark", "benchmark(self: _vyn_core.Engine, inputs: collections.abc.Sequence[collections.abc.Sequence["
                  "typing.SupportsFloat | typing.SupportsIndex]], num_runs: typing.SupportsInt | "
                  "typing.SupportsIndex = 100) -> _vyn_core.BenchmarkResult"),
])
def test_rendered_signature_is_the_standard_one(method, signature):
    assert getattr(m.Engine, method).__doc__.splitlines()[0] == signature
