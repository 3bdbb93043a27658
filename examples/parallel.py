"""Runs one batch on two worker processes and checks that it gives, bit for bit, what one process
gives.

    python examples/parallel.py

Engines do not pickle, and each load draws its weights from a generator shared by the process:
the first load in a fresh process always draws the same ones. So every worker is a fresh process
(`spawn`) that builds one engine and loads the model once, in its initializer, from a path. Each
chunk runs with `run_into` into a float32 array made for it, which goes back to the parent: it
holds every output value exactly, no Python object is made per row, and it travels far more
cheaply than lists. Needs numpy.
"""

import multiprocessing
import os
import sys
import tempfile
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import _vyn_core as vyn
import vynfile  # the model-file writer next to this script

ROWS, WORKERS, CHUNKS = 100_000, 2, 8

_engine = None  # this process's one engine


def load_engine(path: str, ready=None) -> None:
    global _engine
    _engine = vyn.Engine(vyn.Device.CPU)
    _engine.load_model(path)
    if ready is not None:
        # No worker takes a chunk before all have loaded: the pool is whole before work starts.
        # Which worker runs which chunk is the pool's choice.
        ready.wait(timeout=60)


def run_chunk(chunk: np.ndarray) -> np.ndarray:
    out = np.empty((len(chunk), 3), np.float32)
    _engine.run_into(chunk, out)
    return out


def compare(result: np.ndarray, expected: np.ndarray, where: str) -> int:
    """Says whether `result` is, bit for bit, the `expected` result of one process: 0 if so, else 1."""
    print(f"{len(expected)} rows {where}")
    if result.shape != expected.shape:
        print(f"results differ from one process: shape {result.shape}, not {expected.shape}", file=sys.stderr)
        return 1
    if result.tobytes() != expected.tobytes():
        rows = int(np.sum(np.any(result.view(np.uint32) != expected.view(np.uint32), axis=1)))
        print(f"results differ from one process in {rows} rows", file=sys.stderr)
        return 1
    print("results identical to one process, bit for bit")
    return 0


def main() -> int:
    batch = np.random.default_rng(0).standard_normal((ROWS, 10)).astype(np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = vynfile.write_model(os.path.join(folder, "model.vyn"), metadata=b'{"name": "parallel"}')

        # The reference: this process, fresh, loads once, as each worker will.
        load_engine(path)
        expected = run_chunk(batch)

        spawn = multiprocessing.get_context("spawn")
        ready = spawn.Barrier(WORKERS)
        with ProcessPoolExecutor(WORKERS, mp_context=spawn, initializer=load_engine, initargs=(path, ready)) as pool:
            result = np.concatenate(list(pool.map(run_chunk, np.array_split(batch, CHUNKS))))
    return compare(result, expected, f"in {CHUNKS} chunks on a pool of {WORKERS} worker processes")


if __name__ == "__main__":
    sys.exit(main())
