"""Runs a dask array through the engine on a local Dask cluster of two worker processes and checks
that it gives, bit for bit, what one process gives.

    python examples/dask_cluster.py

Needs dask[distributed] and numpy: from the top of the checkout, where pyproject.toml is,
`python -m pip install --upgrade pip` (`--group` needs pip 25.1 or newer), then
`python -m pip install --group dask`. The cluster listens on 127.0.0.1 only and stops when the
script ends. A worker plugin loads the model once per worker, in `setup`, before the worker runs
any task; it is registered as soon as the client connects. Registered after workers had built
engines of their own, it would load into processes whose generator had moved on, and draw other
weights. Engines do not pickle; the plugin does, because it holds only the path until `setup`
runs on the worker. Each block runs with `run_into` into a float32 array made for it, which the
task returns: it holds every output value exactly, and no Python object is made per row.
"""

import logging
import os
import sys
import tempfile

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster, WorkerPlugin, get_worker

import _vyn_core as vyn
import vynfile  # the model-file writer next to this script
from parallel import compare  # the same check as the process-pool example beside this script

ROWS, BLOCK_ROWS, WORKERS = 100_000, 12_500, 2


class LoadModel(WorkerPlugin):
    name = "vyn-model"

    def __init__(self, path: str) -> None:
        self.path = path
        self.engine = None

    def setup(self, worker) -> None:
        self.engine = vyn.Engine(vyn.Device.CPU)
        self.engine.load_model(self.path)


def run_block(block: np.ndarray) -> np.ndarray:
    out = np.empty((len(block), 3), np.float32)
    get_worker().plugins[LoadModel.name].engine.run_into(block, out)
    return out


def main() -> int:
    batch = np.random.default_rng(0).standard_normal((ROWS, 10)).astype(np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = vynfile.write_model(os.path.join(folder, "model.vyn"), metadata=b'{"name": "dask"}')

        # The reference: this process, fresh, loads once, as each worker will.
        engine = vyn.Engine(vyn.Device.CPU)
        engine.load_model(path)
        expected = np.empty((ROWS, 3), np.float32)
        engine.run_into(batch, expected)

        # Everything listens on 127.0.0.1 only. The scheduler serves its web pages (the dashboard,
        # health checks) in any case: on a free port, not on a fixed one another cluster may hold.
        # Its warnings (a busy machine's slow event loop) stay out of this script's output.
        with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", local_directory=folder,
                          silence_logs=logging.ERROR) as cluster, \
                Client(cluster) as client:
            # Answered once every worker has run `setup`: each has its engine before any task.
            # Which worker runs which block is the scheduler's choice.
            loaded = client.register_plugin(LoadModel(path))
            workers = sum(answer["status"] == "OK" for answer in loaded.values())
            rows = da.from_array(batch, chunks=(BLOCK_ROWS, 10))
            result = rows.map_blocks(run_block, chunks=(rows.chunks[0], (3,)), dtype=np.float32).compute()
    return compare(result, expected,
                   f"in blocks of {BLOCK_ROWS} on a pool of {workers} worker processes (a local cluster)")


if __name__ == "__main__":
    sys.exit(main())
