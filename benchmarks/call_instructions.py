"""Instructions per Engine.run call, by callgrind, for the batch kinds whose cost a change of the
batch conversion must keep, and per run_into and benchmark call on float32 arrays, whose cost is
mostly the engine's: a precise before/after where wall-clock times are noisy.

    python benchmarks/call_instructions.py PYTHON[=DIR] [PYTHON[=DIR] ...] [--kinds "K;K;..."] [--conversion]

Each PYTHON is an interpreter with a built _vyn_core (and numpy), for example an old tree's
.venv/bin/python beside this tree's; with =DIR, the _vyn_core in DIR is imported instead, such as
a copy of a build kept while the tree changes. Every kind runs in its own process under
`valgrind --tool=callgrind` with PYTHONHASHSEED=0, counting inside the interpreter's calls of
built-in functions only, once with N calls and once with 2N; the difference over N is one call's
instructions, with the set-up taken out. The interpreter needs its symbols (a build with
libpython's symbol table, as pyenv's). Prints a table with a column per interpreter and, for two, the change of the second.
With --conversion the engine has no model: each call converts the batch and raises "No model
loaded", so that the count is the conversion's, plus the same cost of the error in every build.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Kind -> calls in the smaller of the two runs.
KINDS = {
    "1 row, list": 400,
    "1 row, float32 array": 400,
    "100,000 rows, lists": 2,
    "100,000 rows, lists of ints": 2,
    "100,000 rows, float32 array": 2,
    "100,000 rows, int64 array": 2,
    "100,000 rows, float16 array": 2,
    "100,000 rows, object array": 2,
    "100,000 rows, generator of lists": 2,
    "run_into, 1 row, float32 array": 400,
    "run_into, 1,000 rows, float32 array": 40,
    "run_into, 100,000 rows, float32 array": 2,
    "benchmark, 1 row, float32 array": 100,
    "benchmark, 1,000 rows, float32 array": 10,
    "benchmark, 100,000 rows, float32 array": 2,
}

# Where the interpreter calls a function of the module, Engine.run among them: instructions are
# counted inside it only, so that the interpreter's own work (its collector, its hashing of
# addresses) does not blur the count.
CALLED = "cfunction_vectorcall_FASTCALL_KEYWORDS"

CHILD = """
import random, sys
sys.path[:0] = [d for d in sys.argv[4:5] if d]
import numpy as np
import _vyn_core as vc
kind, model, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
loaded = sys.argv[5] == "loaded"
rng = random.Random(0)
*method, size, form = kind.split(", ")
n = int(size.split()[0].replace(",", ""))
if "int" in form:
    rows = [[rng.randrange(-1000, 1000) for _ in range(10)] for _ in range(n)]
else:
    rows = [[rng.uniform(-10.0, 10.0) for _ in range(10)] for _ in range(n)]
# Only the kind measured is made: under callgrind, making them all took minutes.
batch = {
    "list": lambda: rows, "lists": lambda: rows, "lists of ints": lambda: rows,
    "float32 array": lambda: np.asarray(rows, np.float32), "int64 array": lambda: np.asarray(rows, np.int64),
    "float16 array": lambda: np.asarray(rows, np.float16), "object array": lambda: np.array(rows, dtype=object),
}.get(form, lambda: None)()
make = (lambda: (r for r in rows)) if batch is None else (lambda: batch)
engine = vc.Engine(vc.CPU)
if loaded:
    engine.load_model(model)
out = np.empty((n, 3), np.float32)
# benchmark: one timed run besides its five warm-up runs.
call = {"run_into": lambda b: engine.run_into(b, out),
        "benchmark": lambda b: engine.benchmark(b, num_runs=1)}.get(method[0] if method else "", engine.run)
for _ in range(2 + calls):
    try:
        call(make())
    except vc.EngineException:
        assert not loaded
"""


def instructions(python: str, kind: str, model: str, calls: int, loaded: bool) -> int:
    env = dict(os.environ, PYTHONHASHSEED="0")
    python, _, module_dir = python.partition("=")
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--toggle-collect={CALLED}",
                               f"--callgrind-out-file={scratch}/out", python, "-c",
                               CHILD, kind, model, str(calls), module_dir, "loaded" if loaded else "unloaded"],
                              capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"{python} {kind}: {done.stderr[-2000:]}")
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def per_call(python: str, kind: str, model: str, loaded: bool) -> float:
    n = KINDS[kind]
    return (instructions(python, kind, model, 2 * n, loaded) - instructions(python, kind, model, n, loaded)) / n


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pythons", nargs="+")
    parser.add_argument("--kinds", default=";".join(KINDS), help="separated by ';', from: " + "; ".join(KINDS))
    parser.add_argument("--conversion", action="store_true", help="count the batch's conversion alone")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import vynfile

    kinds = [k.strip() for k in args.kinds.split(";") if k.strip()]
    with tempfile.TemporaryDirectory() as workdir:
        model = vynfile.write_model(os.path.join(workdir, "model.vyn"), metadata=b'{"name": "tiny"}',
                                    graph=b"graph-bytes", weights=bytes(range(256)))
        header = "| kind | " + " | ".join(args.pythons) + (" | change |" if len(args.pythons) == 2 else " |")
        print(header)
        print("|" + "---|" * (header.count("|") - 1))
        for kind in kinds:
            counts = [per_call(p, kind, str(model), not args.conversion) for p in args.pythons]
            cells = [f"{c:,.0f}" for c in counts]
            if len(counts) == 2:
                cells.append(f"{100 * (counts[1] - counts[0]) / counts[0]:+.2f} %")
            print(f"| {kind} | " + " | ".join(cells) + " |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
