"""A row's result does not depend on the batch it travels in.

The Linear layer takes rows four at a time, one per vector lane, and the rows left over at the end
of a batch through the plain loop; both must give every row the same bits.
"""

import math
import random
import struct

import pytest

SPECIAL = [math.nan, math.inf, -math.inf, 0.0, -0.0, 1e-45, 1e-40, 3.4e38, -3.4e38, 1e30, -7.5]


def bits(rows):
    return [struct.pack("<3d", *row) for row in rows]


@pytest.fixture
def rows():
    rng = random.Random(11)
    return [[rng.choice(SPECIAL) if rng.random() < 0.15 else rng.uniform(-30.0, 30.0) for _ in range(10)]
            for _ in range(27)]


def test_each_row_alone_and_in_any_lane_gives_the_same_bits(engine, rows):
    alone = bits(engine.run([row])[0] for row in rows)
    for start in range(4):
        assert bits(engine.run(rows[start:])) == alone[start:]


@pytest.mark.parametrize("n", [1, 3, 4, 5, 8, 9])
def test_batches_around_the_lane_count(engine, rows, n):
    # Copies of one row: a row in a lane and a row in the plain loop must agree with each other.
    out = engine.run([rows[0]] * n)
    assert len(set(bits(out))) == 1
    assert bits(out[:1]) == bits(engine.run([rows[0]]))
