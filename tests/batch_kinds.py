"""Random batches of every kind the batch argument takes, and of some it refuses.

build(seed) makes the same batch again for the same seed: generators and iterators are used up by
one conversion, so a comparison of two conversions builds the batch once for each. The kinds are
the ones people hold: lists, tuples and their subclasses, namedtuples, deques, Sequence classes,
ranges, generators, maps, zips, plain iterators, dict views, the array module's arrays, bytearrays, memoryviews, and
numpy arrays of every dtype and layout, as the batch or as its rows.
"""

import array
import collections
import collections.abc
import decimal
import fractions
import random

import numpy as np


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class ReversedList(list):
    """A list that iterates backwards: conversion follows iteration, not the stored order."""

    def __iter__(self):
        return reversed(list(list.__iter__(self)))


class CountedTuple(tuple):
    """A tuple whose length is asked of Python code."""

    def __len__(self):
        return tuple.__len__(self)


class SeqRow(collections.abc.Sequence):
    """A Sequence written in Python."""

    def __init__(self, items):
        self._items = list(items)

    def __getitem__(self, i):
        return self._items[i]

    def __len__(self):
        return len(self._items)


class FloatSub(float):
    pass


class IndexOnly:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n

    def __hash__(self):
        return hash(self.n)


class ArraySub(np.ndarray):
    pass


Point = collections.namedtuple("Point", [f"x{i}" for i in range(10)])

SPECIAL_FLOATS = (float("nan"), float("inf"), float("-inf"), -0.0, 0.0, 1e-45, -1e-40, 2.0**-149, 1e300, -1e300,
                  3.4028235677973366e38, 3.4028234663852886e38, 16777217.0, 1 / 3, 0.1, 2.5, -2.5, 1e-320)
SPECIAL_INTS = (0, 1, -1, 2**24 + 1, 2**53, -(2**53), 2**53 + 1, -(2**53) - 1, 2**63 - 1, -(2**63), 2**64 - 1,
                2**64 + 1, 2**80 + 1, 10**30, -(10**30), 2**127 + 2**103, 2**128 - 2**103)
# Items that no conversion takes: a refusal, as TypeError.
WRONG_ITEMS = (None, "1.0", b"1", 1j, 10**400, -(10**400), [1.0], object())

INT_DTYPES = ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", ">i2", ">i4", ">i8", ">u4", ">u8")
FLOAT_DTYPES = ("f2", "f4", "f8", "g", ">f2", ">f4", ">f8")
OTHER_DTYPES = ("?", "O", "c8", "U8", "M8[s]")
DTYPES = INT_DTYPES + FLOAT_DTYPES + OTHER_DTYPES


def float_value(rng):
    r = rng.random()
    if r < 0.6:
        return rng.uniform(-1e3, 1e3)
    if r < 0.8:
        return rng.choice(SPECIAL_FLOATS)
    return rng.uniform(-1, 1) * 10.0 ** rng.randint(-50, 50)


def item(rng):
    """Any item a row of Python objects may hold, now and then one that is refused."""
    r = rng.random()
    if r < 0.5:
        return float_value(rng)
    if r < 0.6:
        return rng.choice(SPECIAL_INTS) if rng.random() < 0.5 else rng.randint(-(2**40), 2**40)
    if r < 0.63:
        return rng.random() < 0.5
    if r < 0.8:
        kind = rng.choice((np.float16, np.float32, np.float64, np.longdouble, np.int64, np.uint64, np.int8,
                           np.bool_))
        with np.errstate(all="ignore"):
            if kind in (np.int64, np.uint64, np.int8):
                info = np.iinfo(kind)
                return kind(rng.randint(int(info.min), int(info.max)))
            if kind is np.bool_:
                return kind(rng.random() < 0.5)
            return kind(float_value(rng))
    if r < 0.85:
        return fractions.Fraction(rng.randint(-(10**20), 10**20), rng.randint(1, 10**12))
    if r < 0.9:
        return decimal.Decimal(repr(float_value(rng)))
    if r < 0.95:
        return IndexOnly(rng.randint(-(2**70), 2**70))
    if r < 0.995:
        return FloatSub(float_value(rng))
    return rng.choice(WRONG_ITEMS)


def near_float32_midpoint(rng, bits):
    """An integer within 1 of halfway between two float32 values, below 2**bits: rounded to a
    double first, it may land on the midpoint and round otherwise than rounded once."""
    k = rng.randint(25, bits - 1)
    return 2**k + 2 ** (k - 24) * rng.choice((1, 3)) + rng.choice((-1, 0, 1))


def array_values(rng, dtype, shape):
    """Random values of a dtype, the extremes of integer types included."""
    dt = np.dtype(dtype)
    n = int(np.prod(shape))
    if dt.kind in "iu":
        info = np.iinfo(dt)
        values = [rng.choice((int(info.min), int(info.max), 0)) if rng.random() < 0.1
                  else near_float32_midpoint(rng, info.bits - (dt.kind == "i")) if info.bits > 32 and rng.random() < 0.2
                  else rng.randint(int(info.min), int(info.max)) for _ in range(n)]
    elif dt.kind == "f" and dt.itemsize > 8:  # long double: now and then an integer beyond a double's precision
        values = [near_float32_midpoint(rng, 64) if rng.random() < 0.2 else float_value(rng) for _ in range(n)]
    elif dt.kind == "b":
        values = [rng.random() < 0.5 for _ in range(n)]
    elif dt.kind == "O":
        values = [item(rng) for _ in range(n)]
        out = np.empty(n, dtype=object)
        out[:] = values
        return out.reshape(shape)
    elif dt.kind == "c":
        values = [complex(float_value(rng), rng.choice((0.0, 1.0))) for _ in range(n)]
    elif dt.kind == "U":
        values = [repr(rng.uniform(-10, 10))[:8] for _ in range(n)]
    elif dt.kind == "M":
        values = [rng.randint(0, 2**31) for _ in range(n)]
    else:
        values = [float_value(rng) for _ in range(n)]
    with np.errstate(all="ignore"):  # narrowing to float16 or float32 may overflow to inf
        return np.array(values, dtype=dt).reshape(shape)


def layout(rng, a):
    """The same values of a 1-D or 2-D array in one of many memory layouts."""
    choice = rng.randrange(9)
    if choice == 0:
        return np.asfortranarray(a)
    if choice == 1:  # every other element
        wider = np.zeros(tuple(2 * s for s in a.shape), a.dtype)
        wider[tuple(slice(None, None, 2) for _ in a.shape)] = a
        return wider[tuple(slice(None, None, 2) for _ in a.shape)]
    if choice == 2:  # negative strides
        flipped = a[tuple(slice(None, None, -1) for _ in a.shape)].copy()
        return flipped[tuple(slice(None, None, -1) for _ in a.shape)]
    if choice == 3 and a.dtype.kind != "O":  # unaligned
        raw = bytearray(a.nbytes + 1)
        out = np.frombuffer(raw, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
        out[...] = a
        return out
    if choice == 4:
        a = a.copy()
        a.flags.writeable = False
        return a
    if choice == 5 and a.ndim == 2 and a.shape[0] > 0:  # one row repeated, stride 0
        return np.broadcast_to(a[0], a.shape)
    if choice == 6 and a.dtype.kind != "O":  # a field of records
        rec = np.zeros(a.shape, dtype=[("tag", "i1"), ("x", a.dtype)])
        rec["x"] = a
        return rec["x"]
    return a


def numbers_row(rng, width):
    """A row of Python numbers, now and then with a refused item."""
    return [item(rng) for _ in range(width)]


# Containers that hold rows or items alike, by name.
CONTAINERS = {
    "list": list,
    "tuple": tuple,
    "ListSub": ListSub,
    "TupleSub": TupleSub,
    "ReversedList": ReversedList,
    "CountedTuple": CountedTuple,
    "deque": collections.deque,
    "SeqRow": SeqRow,
    "generator": lambda xs: (x for x in xs),
    "map": lambda xs: map(lambda x: x, xs),
    "iterator": lambda xs: iter(list(xs)),
    "reversed": lambda xs: reversed(list(xs)),
}


def as_row(rng, values):
    """The values as one of the row kinds."""
    kind = rng.choice(list(CONTAINERS) + ["keys", "values", "namedtuple", "array", "memoryview", "bytearray",
                                          "range", "ndarray"])
    if kind in CONTAINERS:
        return CONTAINERS[kind](values)
    if kind == "keys":
        try:
            return dict.fromkeys(values).keys()
        except TypeError:  # an unhashable item
            return list(values)
    if kind == "values":
        return dict(enumerate(values)).values()
    if kind == "namedtuple" and len(values) == 10:
        return Point(*values)
    if kind == "array":
        code = rng.choice("dfiqb")
        floats = code in "df"
        data = [float_value(rng) if floats else rng.randint(-100, 100) for _ in values]
        try:
            return array.array(code, data)
        except OverflowError:  # a float beyond the range of 'f'
            return array.array("d", data)
    if kind == "memoryview":
        return memoryview(array.array("d", [float_value(rng) for _ in values]))
    if kind == "bytearray":
        return bytearray(rng.randrange(256) for _ in values)
    if kind == "range":
        start = rng.randint(-(2**40), 2**40)
        return range(start, start + len(values))
    if kind == "ndarray":
        row = layout(rng, array_values(rng, rng.choice(DTYPES), (len(values),)))
        return row.view(ArraySub) if rng.random() < 0.1 else row
    return list(values)


WRONG_ROWS = (lambda: None, lambda: 1.5, lambda: "0123456789", lambda: b"0123456789",
              lambda: {"a": 1.0}, lambda: object(), lambda: zip(range(10)), lambda: np.zeros((2, 10)),
              lambda: np.array(1.5))


def rows_batch(rng):
    """A batch of rows of any kind in a container of any kind."""
    n = rng.choice((0, 1, 1, 2, 3, 4, 5, 8))
    ragged = rng.random() < 0.1
    rows = []
    for _ in range(n):
        width = rng.randrange(13) if ragged else 10
        if rng.random() < 0.02:
            rows.append(rng.choice(WRONG_ROWS)())
        else:
            rows.append(as_row(rng, numbers_row(rng, width)))
    kind = rng.choice(list(CONTAINERS) + ["keys", "zip"])
    if kind in CONTAINERS:
        return CONTAINERS[kind](rows)
    if kind == "keys":  # rows as tuples, since keys must be hashable
        try:
            return dict.fromkeys(tuple(numbers_row(rng, 10)) for _ in range(n)).keys()
        except TypeError:
            return rows
    # zip: columns into rows of tuples
    return zip(*[[item(rng) for _ in range(n)] for _ in range(10)])


def array_batch(rng):
    """A 2-D numpy array of any dtype and layout, now and then of another shape or type."""
    dtype = rng.choice(DTYPES)
    rows = rng.choice((0, 1, 2, 3, 5, 7))
    cols = 10 if rng.random() < 0.9 else rng.randrange(13)
    a = layout(rng, array_values(rng, dtype, (rows, cols)))
    r = rng.random()
    if r < 0.05:
        return a.view(ArraySub)
    if r < 0.08:
        return a.ravel()  # 1-D: a single row, refused
    if r < 0.1:
        return a.reshape(a.shape + (1,))  # 3-D, refused
    if r < 0.12:
        return a.tolist()
    return a


def build(seed):
    rng = random.Random(seed)
    return array_batch(rng) if rng.random() < 0.4 else rows_batch(rng)
