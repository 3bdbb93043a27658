"""numpy arrays as the batch of Engine.run and Engine.benchmark.

An exact numpy.ndarray of numbers (integer, unsigned, bool, float16 to long double, either byte
order) or of objects, 2-D as the batch or 1-D as a row, is read from its buffer by its dtype; an
array of another dtype, or of other dimensions, item by item. An ndarray subclass is always read
item by item, and so are list and tuple subclasses that iterate by Python code, so the same batch
built from subclasses takes the item-by-item path everywhere: the two must accept and refuse the
same objects, with the same results and messages, and both must match the binding library's generic
conversion (the batch probe).
"""

import subprocess
import sys
import warnings

import numpy as np
import pytest

import _vyn_core as m
from test_batch_conversion import RaisesFromFloat


class StandardArray(np.ndarray):
    pass


class OtherArray(np.ndarray):
    pass


class PlainList(list):
    def __iter__(self):
        yield from list.__iter__(self)


class PlainTuple(tuple):
    def __iter__(self):
        yield from tuple.__iter__(self)


def direct(a):
    return a


def standard(a):
    return a.view(StandardArray)


# Each case gets a wrapper for arrays and the list and tuple types, and builds its batch from them.
DIRECT = (direct, list, tuple)
STANDARD = (standard, PlainList, PlainTuple)

F4, F8 = np.float32, np.float64
rng = np.random.default_rng(10)
VALUES = rng.uniform(-20.0, 20.0, (6, 10))  # float64 with bits below float32 precision


def special_values(dtype):
    """NaN, infinities, signed zero and float32 subnormals, and for float64 also values that round
    or overflow on the way to float32."""
    rows = [
        [np.nan, np.inf, -np.inf, -0.0, 1e-45, -1e-40, 3.4028234663852886e38, 1 / 3, 16777217.0, 2.5],
        [1.0, -2.0, 0.5, -0.0, 3.0, 1e-45, -1e-40, 1 / 3, -1.1754942e-38, 2.5],
    ]
    if dtype == F8:
        rows.append([1e300, -1e300, 1e-46, -1e-320, 0.1, 2.0**-150, 3.4028235677973366e38, 3.5e38, 1.00000006, 7.0])
    return np.array(rows, dtype=dtype)


def unaligned(dtype, shape):
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    a = np.frombuffer(bytearray(size + 1), dtype=dtype, offset=1).reshape(shape)
    a[...] = VALUES[: shape[0], : shape[1]]
    assert not a.flags.aligned
    return a


def struct_field(dtype):
    """A float field of a structured array: strided and unaligned."""
    rec = np.zeros((4, 10), dtype=[("tag", "i1"), ("x", dtype)])
    rec["x"] = VALUES[:4]
    return rec["x"]


def narrowed(a, dtype):
    with np.errstate(over="ignore"):
        return a.astype(dtype)


def integer_extremes(dtype):
    """Each type's smallest and largest values, and values where int -> float differs from
    int -> double -> float."""
    info = np.iinfo(dtype)
    rows = np.array([[info.min, info.max] * 5, [info.max - k for k in range(10)]], dtype=object)
    if info.bits == 64:
        rows[1, :5] = [2**62 + 2**38 + 1, 2**53 + 1, 2**63 - 2**39 - 1, 2**24 + 1, 2**40 + 2**16 + 1]
    return rows.astype(dtype)


def long_doubles():
    """Values that round once to float32 but differently when rounded to float64 first."""
    x = np.longdouble(1) + np.longdouble(2) ** -24 + np.longdouble(2) ** -60
    return np.array([[x * k for k in range(1, 11)], [-x / k for k in range(1, 11)]], dtype=np.longdouble)


def mixed_objects():
    """Python and numpy numbers, and objects convertible to float, in an object array."""
    import fractions

    items = [1.5, 7, True, np.float16(0.1), np.int64(2**62 + 1), np.longdouble(1) / 3, fractions.Fraction(1, 3),
             2**70 + 1, np.float32(-2.5), np.uint64(2**64 - 1)]
    out = np.empty((4, 10), dtype=object)
    for r in range(4):
        out[r] = items[r:] + items[:r]
    return out


def read_only(a):
    a.flags.writeable = False
    return a


CASES = [
    # 2-D arrays of float32 and float64, every layout
    ("float32 C order", lambda A, L, T: A(VALUES.astype(F4)), "ok"),
    ("float64 C order", lambda A, L, T: A(VALUES.copy()), "ok"),
    ("float32 Fortran order", lambda A, L, T: A(np.asfortranarray(VALUES, dtype=F4)), "ok"),
    ("float64 Fortran order", lambda A, L, T: A(np.asfortranarray(VALUES)), "ok"),
    ("every other row", lambda A, L, T: A(VALUES.astype(F4)[::2]), "ok"),
    ("every other column", lambda A, L, T: A(np.repeat(VALUES, 2, axis=1)[:, ::2]), "ok"),
    ("negative strides", lambda A, L, T: A(VALUES.astype(F4)[::-1, ::-1]), "ok"),
    ("float64 negative strides", lambda A, L, T: A(VALUES[::-2, ::-1]), "ok"),
    ("transposed", lambda A, L, T: A(np.ascontiguousarray(VALUES.T, dtype=F4).T), "ok"),
    ("read-only", lambda A, L, T: A(read_only(VALUES.astype(F4))), "ok"),
    ("broadcast row, zero stride", lambda A, L, T: A(np.broadcast_to(VALUES[0].astype(F4), (5, 10))), "ok"),
    ("unaligned float32", lambda A, L, T: A(unaligned(F4, (3, 10))), "ok"),
    ("unaligned float64", lambda A, L, T: A(unaligned(F8, (3, 10))), "ok"),
    ("float32 field of records", lambda A, L, T: A(struct_field(F4)), "ok"),
    ("float64 field of records", lambda A, L, T: A(struct_field(F8)), "ok"),
    ("float32 special values", lambda A, L, T: A(special_values(F4)), "ok"),
    ("float64 special values", lambda A, L, T: A(special_values(F8)), "ok"),
    ("0 rows", lambda A, L, T: A(np.empty((0, 10), dtype=F4)), "ok"),
    ("0 rows of 0", lambda A, L, T: A(np.empty((0, 0), dtype=F8)), "ok"),
    ("0 columns", lambda A, L, T: A(np.empty((3, 0), dtype=F4)), m.EngineException),
    ("9 columns", lambda A, L, T: A(VALUES[:, :9].astype(F4)), m.EngineException),
    # other dtypes, read by dtype
    ("big-endian float32", lambda A, L, T: A(VALUES.astype(">f4")), "ok"),
    ("big-endian float64", lambda A, L, T: A(VALUES.astype(">f8")), "ok"),
    ("float16", lambda A, L, T: A(VALUES.astype(np.float16)), "ok"),
    ("float16 special values", lambda A, L, T: A(narrowed(special_values(F4), np.float16)), "ok"),
    ("big-endian float16", lambda A, L, T: A(narrowed(special_values(F4), ">f2")), "ok"),
    # every half: subnormals, infinities, and NaNs quiet or signalling, with their payloads
    ("every float16", lambda A, L, T: A((np.arange(65540) % 65536).astype(np.uint16).view(np.float16).reshape(-1, 10)),
     "ok"),
    ("long double", lambda A, L, T: A(VALUES.astype(np.longdouble)), "ok"),
    ("long double below float64 precision", lambda A, L, T: A(long_doubles()), "ok"),
    ("int32", lambda A, L, T: A(VALUES.astype(np.int32)), "ok"),
    *[(f"{t} extremes", lambda A, L, T, t=t: A(integer_extremes(t)), "ok")
      for t in ("i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", ">i8", ">u4")],
    ("bool", lambda A, L, T: A(VALUES > 0), "ok"),
    ("bool Fortran order, every other row", lambda A, L, T: A(np.asfortranarray(VALUES > 0)[::2]), "ok"),
    ("int64 unaligned", lambda A, L, T: A(unaligned(np.int64, (3, 10))), "ok"),
    ("object of floats", lambda A, L, T: A(VALUES.astype(object)), "ok"),
    ("object of mixed numbers", lambda A, L, T: A(mixed_objects()), "ok"),
    ("object holding None", lambda A, L, T: A(np.full((2, 10), None)), TypeError),
    ("object, negative strides", lambda A, L, T: A(mixed_objects()[::-2, ::-1]), "ok"),
    # other dtypes, read item by item
    ("str", lambda A, L, T: A(VALUES.astype(str)), TypeError),
    ("datetime64", lambda A, L, T: A(np.zeros((2, 10), "M8[s]")), TypeError),
    ("0-D", lambda A, L, T: A(np.array(1.5, dtype=F4)), TypeError),
    ("1-D", lambda A, L, T: A(VALUES[0].astype(F4)), TypeError),
    ("3-D", lambda A, L, T: A(VALUES.astype(F4).reshape(3, 2, 10)), TypeError),
    ("3-D of 1-wide rows", lambda A, L, T: A(VALUES.astype(F4).reshape(6, 10, 1)), TypeError),
    ("another subclass", lambda A, L, T: VALUES.astype(F4).view(OtherArray), "ok"),
    ("masked array", lambda A, L, T: np.ma.masked_array(VALUES.astype(F4)), "ok"),
    ("memoryview of an array", lambda A, L, T: memoryview(VALUES.astype(F4)), NotImplementedError),
    # rows of 1-D arrays
    ("list of float32 rows", lambda A, L, T: L(A(r) for r in VALUES.astype(F4)), "ok"),
    ("tuple of float64 rows", lambda A, L, T: T(A(r) for r in VALUES), "ok"),
    ("rows mixed with lists and tuples",
     lambda A, L, T: L([A(VALUES[0].astype(F4)), L(VALUES[1]), A(VALUES[2]), T(VALUES[3])]), "ok"),
    ("strided rows", lambda A, L, T: L(A(c) for c in np.asfortranarray(VALUES, dtype=F4)[:, ::-1]), "ok"),
    ("special values rows", lambda A, L, T: L(A(r) for r in special_values(F8)), "ok"),
    ("big-endian row", lambda A, L, T: L([A(VALUES[0].astype(">f4"))]), "ok"),
    ("int row", lambda A, L, T: L([A(VALUES[0].astype(np.int64)), A(VALUES[1])]), "ok"),
    ("rows of every dtype", lambda A, L, T: L(A(r) for r in (VALUES[0].astype(">f2"), integer_extremes("u8")[0],
                                                             mixed_objects()[0], VALUES[1] < 0,
                                                             integer_extremes("i8")[1, ::-1])), "ok"),
    ("2-D row", lambda A, L, T: L([A(VALUES[:1])]), TypeError),
    ("0-D row", lambda A, L, T: L([A(np.array(1.0))]), TypeError),
    ("empty first row", lambda A, L, T: L([A(np.empty(0, dtype=F4)), A(VALUES[0])]), m.EngineException),
    ("short row after a long one", lambda A, L, T: L([A(VALUES[0]), A(VALUES[1, :9].astype(F4))]),
     m.EngineException),
]


@pytest.mark.parametrize("make, expected", [pytest.param(make, exp, id=name) for name, make, exp in CASES])
@pytest.mark.parametrize("method", ["run", "benchmark"])
def test_direct_read_and_standard_conversion_agree(conversions_agree, method, make, expected):
    assert conversions_agree(method, make, DIRECT, STANDARD)[0] == expected


@pytest.mark.parametrize("batch", [
    pytest.param(lambda: VALUES.astype(np.complex64), id="complex64 array"),
    pytest.param(lambda: [VALUES[0].astype(np.complex128)], id="complex128 row"),
    pytest.param(lambda: [list(VALUES[0].astype(np.complex64))], id="complex64 items in a list"),
])
def test_complex_values_convert_as_their_real_part_unless_the_warning_is_an_error(engine, batch):
    # float() of a numpy complex warns and drops the imaginary part. Made an error, the warning
    # ends the call as an item's exception does: the generic conversion had turned it into a
    # TypeError, except in lists, where it already propagated.
    with pytest.raises(np.exceptions.ComplexWarning):
        engine.run(batch())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        assert engine.run(batch()) == engine.run(VALUES[:len(batch())].real.astype(F4))


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), RuntimeError("no value")],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("as_row", [False, True], ids=["object array", "object array row"])
def test_an_item_of_an_object_array_raising_other_than_a_refusal_ends_the_call_with_it(engine, exc, as_row):
    # The generic conversion cleared it, called __float__ again and reported a TypeError.
    batch = VALUES.astype(object)
    item = batch[2, 7] = RaisesFromFloat(exc)
    with pytest.raises(type(exc)) as info:
        engine.run([batch[2]] if as_row else batch)
    assert info.value is exc and item.calls == 1


def test_a_large_array_gives_the_rows_of_the_standard_conversion(engine):
    x = rng.uniform(-50.0, 50.0, (3001, 10)).astype(F4)
    out = engine.run(x)
    assert out == engine.run(standard(x))
    assert out[::-1] == engine.run(x[::-1])
    assert len(out) == 3001 and all(type(r) is list and len(r) == 3 for r in out)


def test_the_array_is_left_as_it_was(engine):
    x = VALUES.astype(F4)
    before, references = x.copy(), sys.getrefcount(x)
    engine.run(x)
    engine.run([x[0], x[1]])
    engine.benchmark(x, 2)
    assert np.array_equal(x, before) and x.flags.writeable
    assert sys.getrefcount(x) == references  # every buffer view released


def test_the_module_works_without_numpy(model_path):
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None  # any import of numpy fails from here on\n"
        "import _vyn_core as m\n"
        "e = m.Engine(m.CPU)\n"
        "e.load_model(sys.argv[1])\n"
        "print(e.run([[0.0] * 10]))\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(model_path)], capture_output=True, text=True, check=True)
    assert done.stdout == "[[0.3333333432674408, 0.3333333432674408, 0.3333333432674408]]\n"
