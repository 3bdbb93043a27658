"""The kinds of batch that docs/api.md lists for Engine.run, taken from its two tables, and what a
run of each costs.

    python benchmarks/kinds.py [--rows N] [--rounds R] [--write]

Each example of the tables is an expression over `rows` (a list of lists of 10 floats), `a` (the
same values as a float32 array) and the helpers below. Every round builds each kind's batch and
times one run of it, the kinds in an order that rotates from round to round, with the garbage
collector on; a kind's figure is its fastest round. --write puts the figures into the table.
tests/test_batch_docs.py runs the same examples against the module and the type stub.
"""

from __future__ import annotations

import argparse
import array
import collections
import gc
import itertools
import os
import random
import re
import sys
import tempfile
import time
import warnings

from bench import RowList, RowSequence

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
API = os.path.join(ROOT, "docs", "api.md")

# The names the examples use besides rows, a and modules, as api.md describes them: RowList and
# RowSequence are the benchmark's own, Sub is made where numpy is imported (namespace).


class RowIterable:
    """Iterable, but neither a sequence nor an iterator."""

    def __init__(self, rows):
        self.rows = rows

    def __iter__(self):
        return iter(self.rows)


Point = collections.namedtuple("Point", [f"x{i}" for i in range(10)])

ACCEPTED_HEADER = "| Kind of batch | Example |"
REFUSED_HEADER = "| Refused | Example |"


def table(text: str, header: str) -> list:
    """The rows of the table that starts with `header`, each as (kind, example, other cells)."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(header)) + 2
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        rows.append((cells[0], re.fullmatch(r"`(.+)`", cells[1]).group(1), cells[2:]))
    return rows


def namespace(rows: list) -> dict:
    """What the examples may name, for these rows."""
    import numpy as np

    class Sub(np.ndarray):
        pass

    return {"array": array, "collections": collections, "itertools": itertools, "np": np, "Sub": Sub,
            "RowList": RowList, "RowSequence": RowSequence, "RowIterable": RowIterable, "Point": Point,
            "rows": rows, "a": np.asarray(rows, dtype=np.float32)}


def make_rows(n: int) -> list:
    rng = random.Random(n)
    return [[rng.uniform(-10.0, 10.0) for _ in range(10)] for _ in range(n)]


def measure(engine, examples: list, names: dict, rounds: int) -> dict:
    """The fastest time of one run of each example's batch, built before the clock starts."""
    best = {example: float("inf") for example in examples}
    for r in range(rounds):
        shift = r % len(examples)
        for example in examples[shift:] + examples[:shift]:
            batch = eval(example, names)  # noqa: S307 - the documentation's own examples
            gc.collect()
            t0 = time.perf_counter()
            engine.run(batch)
            best[example] = min(best[example], time.perf_counter() - t0)
            del batch
        print(f"round {r + 1} of {rounds} done", file=sys.stderr)
    return best


def rewrite(text: str, costs: dict, n: int) -> str:
    """The accepted kinds' table with the ns per row and the ratio to `a` of `costs`."""
    base = costs["a"]

    def cells(match: re.Match) -> str:
        kind, example, how = match.group(1), match.group(2), match.group(3)
        ns = costs[example] / n * 1e9
        ratio = costs[example] / base
        return f"| {kind} | `{example}` | {how} | {ns:,.0f} | {ratio:.3g} |"

    head, _, tail = text.partition(ACCEPTED_HEADER)
    body, end, rest = tail.partition("\n\n")
    body = re.sub(r"^\| ([^|]+?) \| `([^`]+)` \| ([^|]+?) \|[^|]*\|[^|]*\|$", cells, body, flags=re.MULTILINE)
    return head + ACCEPTED_HEADER + body + end + rest


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--write", action="store_true", help="put the figures into docs/api.md")
    args = parser.parse_args()

    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import _vyn_core as vyn
    import vynfile

    with open(API, encoding="utf-8") as f:
        text = f.read()
    examples = [example for _, example, _ in table(text, ACCEPTED_HEADER)]
    names = namespace(make_rows(args.rows))
    engine = vyn.Engine(vyn.Device.CPU)
    with tempfile.TemporaryDirectory() as folder:
        engine.load_model(vynfile.write_model(os.path.join(folder, "model.vyn")))
    warnings.simplefilter("ignore")  # a complex array's ComplexWarning, once per run
    costs = measure(engine, examples, names, args.rounds)
    load = os.getloadavg()
    print(f"{args.rows:,} rows, fastest of {args.rounds} interleaved rounds, load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    for example in examples:
        print(f"{costs[example] / args.rows * 1e9:10,.0f} ns per row  {costs[example] / costs['a']:7.3g}  {example}")
    if args.write:
        with open(API, "w", encoding="utf-8") as f:
            f.write(rewrite(text, costs, args.rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
