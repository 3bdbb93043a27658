"""When two worker processes pay: the README's "When more processes pay" figures.

    python benchmarks/processes.py [--rows N] [--rounds R]

Two jobs on N rows of 10 float32 values, each done by this process alone and by two worker
processes, each round timing all four in turn; the quickest round of each is reported with the
machine's processor and load.
- Given the batch, results back: this process runs its array with `run_into` into a float32
  array; or the parent splits its array in two, each half goes to a `spawn`ed
  worker that loaded the model in its initializer, and comes back as a float32 array filled by
  `run_into` (as examples/parallel.py does);
- Own rows, little back: rows drawn, run, and only the largest output of each column kept, as a
  job that uses its results where it made them would; by this process for all N rows, or by
  each worker for its half.
The pool is made before the rounds and reused, as a long-lived program would.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))

import _vyn_core as vyn  # noqa: E402
import vynfile  # noqa: E402
from bench import processor_name  # noqa: E402

WORKERS = 2
_engine = None


def load(path: str) -> None:
    global _engine
    _engine = vyn.Engine(vyn.Device.CPU)
    _engine.load_model(path)


def run(batch: np.ndarray) -> np.ndarray:
    out = np.empty((len(batch), 3), np.float32)
    _engine.run_into(batch, out)
    return out


def make_and_run(rows: int, seed: int) -> np.ndarray:
    batch = np.random.default_rng(seed).standard_normal((rows, 10)).astype(np.float32)
    return run(batch).max(axis=0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=400_000)
    parser.add_argument("--rounds", type=int, default=9)
    options = parser.parse_args()
    rows = options.rows
    batch = np.random.default_rng(0).standard_normal((rows, 10)).astype(np.float32)
    halves = np.array_split(batch, WORKERS)
    jobs = {
        "given the batch, one process": lambda: run(batch),
        "given the batch, two workers": lambda: np.concatenate(list(pool.map(run, halves))),
        "own rows, one process": lambda: make_and_run(rows, 0),
        "own rows, two workers": lambda: list(pool.map(make_and_run, [rows // WORKERS] * WORKERS, range(WORKERS))),
    }
    best = dict.fromkeys(jobs, float("inf"))
    with tempfile.TemporaryDirectory() as folder:
        path = vynfile.write_model(os.path.join(folder, "model.vyn"))
        load(path)
        spawn = multiprocessing.get_context("spawn")
        with ProcessPoolExecutor(WORKERS, mp_context=spawn, initializer=load, initargs=(path,)) as pool:
            list(pool.map(make_and_run, [10] * WORKERS, range(WORKERS)))  # every worker up and loaded
            for _ in range(options.rounds):
                for name, job in jobs.items():
                    start = time.perf_counter()
                    job()
                    best[name] = min(best[name], time.perf_counter() - start)
    print(f"{rows} rows, quickest of {options.rounds} rounds, on {processor_name()}, "
          f"load average {os.getloadavg()[0]:.1f}")
    for name, seconds in best.items():
        print(f"  {name:<30} {seconds * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
