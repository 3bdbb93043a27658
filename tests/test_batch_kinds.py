"""Thousands of random batches of every kind (batch_kinds.py), each converted by the module and by
the binding library's generic std::vector<std::vector<float>> conversion: the same values bit for
bit in rows of the same lengths, or a refusal of the same class.

Two departures from the generic conversion are left out here and tested on their own: sets, which
it took in hash order (test_batch_conversion.py), and exceptions other than a refusal, which it
turned into TypeError (there, and complex values under warnings made errors in
test_batch_arrays.py).
"""

import collections
import warnings

import numpy as np
import pytest

import batch_kinds

SEEDS_PER_BLOCK = 500


@pytest.mark.parametrize("block", range(8))
def test_random_batches_convert_as_the_generic_conversion(batch_probe, converts_as_generic, block):
    seen = collections.Counter()
    with warnings.catch_warnings():
        # float() of a numpy complex warns; the suite makes warnings errors, which the generic
        # conversion would refuse and the module's lets through.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        for seed in range(block * SEEDS_PER_BLOCK, (block + 1) * SEEDS_PER_BLOCK):
            outcome = converts_as_generic(lambda: batch_kinds.build(seed))
            seen["accepted" if isinstance(outcome, tuple) else "refused"] += 1
    # Both outcomes are well represented, so the comparison is not one of refusals only.
    assert seen["accepted"] > SEEDS_PER_BLOCK // 2 and seen["refused"] > SEEDS_PER_BLOCK // 20, seen


def test_the_probe_converts_as_run_does(engine, batch_probe):
    # The module's run takes the same conversion as the probe: its rows give run's results.
    def bits(rows):
        return np.array(rows, dtype=np.float64).tobytes()

    compared = 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        for seed in range(300):
            try:
                data, sizes = batch_probe.converted(batch_kinds.build(seed))
            except TypeError:
                continue
            if set(sizes) != {10}:
                continue
            values = np.frombuffer(data, dtype=np.float32).reshape(len(sizes), 10)
            assert bits(engine.run(batch_kinds.build(seed))) == bits(engine.run(values)), seed
            compared += 1
    assert compared > 100
