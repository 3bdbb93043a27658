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
runs on the worker.
"""

import os
import sys
import tempfile

import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster, WorkerPlugin, get_worker, wait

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
    engine = get_worker().plugins[LoadModel.name].engine
    return np.asarray(engine.run(block), np.float32)


def main() -> int:
    batch = np.random.default_rng(0).standard_normal((ROWS, 10)).astype(np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = vynfile.write_model(os.path.join(folder, "model.vyn"), metadata=b'{"name": "dask"}')

        # The reference: this process, fresh, loads once, as each worker will.
        engine = vyn.Engine(vyn.Device.CPU)
        engine.load_model(path)
        expected = np.asarray(engine.run(batch), np.float32)

        # Everything listens on 127.0.0.1 only. The scheduler serves its web pages (the dashboard,
        # health checks) in any case: on a free port, not on a fixed one another cluster may hold.
        with LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address="127.0.0.1:0", local_directory=folder) as cluster, \
                Client(cluster) as client:
            client.register_plugin(LoadModel(path))
            rows = da.from_array(batch, chunks=(BLOCK_ROWS, 10))
            outputs = rows.map_blocks(run_block, chunks=(rows.chunks[0], (3,)), dtype=np.float32)
            outputs = outputs.persist()
            wait(outputs)
            workers = len({w for held in client.who_has(outputs).values() for w in held})
            result = outputs.compute()
    return compare(result, expected, f"in blocks of {BLOCK_ROWS} on {workers} worker processes of a local cluster")


if __name__ == "__main__":
    sys.exit(main())
