"""The built-in network's arithmetic, end to end, against a plain single-precision reference.

The weights come from one process-wide generator that every load advances, so the exact checks
run in a fresh interpreter: there the first load draws values 1 to 30 and the second 31 to 60.
"""

import itertools
import json
import math
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

f32 = np.float32


def draws(count):
    """The generator: 32-bit state from 1, state = state * 214013 + 2531011, value = bits 16..30."""
    state = 1
    for _ in range(count):
        state = (state * 214013 + 2531011) % 2**32
        yield (state >> 16) & 0x7FFF


def weight_matrix(values):
    """Weight [3, 10] from 30 draws in element order; every step in single precision."""
    w = [(f32(r) / f32(32767) - f32(0.5)) * f32(0.1) for r in values]
    return [w[o * 10:(o + 1) * 10] for o in range(3)]


def linear_relu(weight, row):
    logits = []
    for w_row in weight:
        acc = f32(0.0)  # the zero bias
        for w, x in zip(w_row, row):
            acc = acc + w * f32(x)  # rounded product, then rounded sum, in column order
        logits.append(acc if acc > 0 else f32(0.0))
    return logits


def expf_candidates(d):
    """Both float32 neighbours of exp(d).

    A C library's expf is faithful, not necessarily correctly rounded (within 0.502 ulp, say),
    so the engine may return either neighbour of the exact value; every other step of the
    reference is one IEEE single-precision operation and has to match exactly.
    """
    if math.isnan(d) or math.isinf(d):
        return [f32(math.exp(d))]
    exact = math.exp(float(d))
    nearest = f32(exact)
    if float(nearest) == exact:
        return [nearest]
    return [nearest, np.nextafter(nearest, f32(math.copysign(math.inf, exact - float(nearest))))]


def softmax_candidates(z):
    m = z[0]
    for v in z[1:]:
        if v > m:  # a NaN never replaces the maximum
            m = v
    for exps in itertools.product(*(expf_candidates(v - m) for v in z)):
        total = f32(0.0)
        for e in exps:
            total = total + e
        yield [e / total for e in exps]


def same(got, want):
    return got == float(want) or (math.isnan(got) and math.isnan(want))


def check_rows(weight, batch, outputs):
    assert len(outputs) == len(batch)
    with np.errstate(all="ignore"):  # inf * 0 and inf - inf belong to the cases under test
        for row, got in zip(batch, outputs):
            candidates = list(softmax_candidates(linear_relu(weight, row)))
            assert any(all(map(same, got, want)) for want in candidates), (row, got, candidates[0])


def batch_of_probes():
    rng = random.Random(2024)
    unit = [[c if i == k else 0.0 for i in range(10)] for k in range(10) for c in (1000.0, -1000.0)]
    mixed = [[float(f32(rng.uniform(-scale, scale))) for _ in range(10)] for scale in (3.0, 300.0) for _ in range(12)]
    odd = [
        [0.0] * 10,
        [1.0] * 10,
        [1e30] * 10,
        [3e38 * (-1) ** i for i in range(10)],
        [1e-40] * 10,  # subnormal inputs
        [math.nan] + [1.0] * 9,
        [math.inf] + [0.0] * 9,
        [-math.inf] + [0.0] * 9,
        [math.inf, -math.inf] + [0.0] * 8,
    ]
    # A step of one in any draw moves some output of a +-1000 unit row by far more than one ulp.
    return unit + mixed + odd


FRESH_PROCESS = textwrap.dedent("""
    import json, sys
    import _vyn_core as vyn
    request = json.load(sys.stdin)
    outputs = []
    for _ in range(2):
        engine = vyn.Engine(vyn.Device.CPU)
        engine.load_model(request["path"])
        outputs.append(engine.run(request["batch"]))
    json.dump(outputs, sys.stdout)
""")


@pytest.fixture(scope="module")
def fresh_outputs(tmp_path_factory):
    import vynfile

    path = vynfile.write_model(tmp_path_factory.mktemp("fresh") / "model.vyn", metadata=b"{}")
    batch = batch_of_probes()
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS], input=json.dumps({"path": path, "batch": batch}),
                          capture_output=True, text=True, check=True)
    return batch, json.loads(done.stdout)


def test_first_load_of_a_process_uses_draws_1_to_30(fresh_outputs):
    batch, (first, _) = fresh_outputs
    check_rows(weight_matrix(list(draws(30))), batch, first)


def test_second_load_continues_the_sequence_with_draws_31_to_60(fresh_outputs):
    batch, (_, second) = fresh_outputs
    check_rows(weight_matrix(list(draws(60))[30:]), batch, second)


def test_reference_tells_neighbouring_weights_apart(fresh_outputs):
    # Guards the oracle itself: weights shifted by one draw must not pass.
    batch, (first, _) = fresh_outputs
    with pytest.raises(AssertionError):
        check_rows(weight_matrix(list(draws(31))[1:]), batch, first)

