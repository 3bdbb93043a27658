"""Runs a numpy batch through the engine with Ray Data, on a pool of two actors, and checks that it
gives, bit for bit, what one process gives.

    python examples/ray_data.py

Needs ray[data] and numpy: from the top of the checkout, where pyproject.toml is,
`python -m pip install --upgrade pip` (`--group` needs pip 25.1 or newer), then
`python -m pip install --group ray`. Ray starts on this machine alone, every server of it bound to
127.0.0.1, with no dashboard and no usage report, and stops when the script ends.

Each actor is a worker process of its own that builds one engine and loads the model once, in
its constructor, from a path: engines do not pickle, and each load draws its weights from a
generator shared by the process, whose first draw in a fresh process is always the same. An
engine made in the driver and sent to the actors would fail to pickle; one made per batch would
draw other weights, silently. Nothing else in the job loads: Ray reuses its worker processes, and
one whose generator had moved on could come to host an actor, and an actor that dies is not
started again. Each batch runs with `run_into` into a float32 array made for it, which the batch
function returns: it holds every output value exactly, and no Python object is made per row.
The pool is up before the first batch is sent; which actor runs which batch is Ray's choice.
"""

import logging
import os
import secrets
import sys
import tempfile
import warnings

# Before Ray is imported: a Ray of this machine alone, whose every server listens on 127.0.0.1
# (without this, Ray takes the address of the network interface, even for `_node_ip_address`
# 127.0.0.1), and no report of the run sent anywhere.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")
# The cluster's token for this run alone, held in memory: Ray then writes none to the home folder.
os.environ.setdefault("RAY_AUTH_TOKEN", secrets.token_hex(32))

import numpy as np
import ray
import ray.data
from ray.util.annotations import RayDeprecationWarning

import _vyn_core as vyn
import vynfile  # the model-file writer next to this script
from parallel import compare  # the same check as the process-pool example beside this script

ROWS, BATCH_ROWS, ACTORS = 100_000, 12_500, 2


class Predict:
    """One engine per actor, loaded when the actor starts, used for every batch it is given."""

    def __init__(self, path: str) -> None:
        self.engine = vyn.Engine(vyn.Device.CPU)
        self.engine.load_model(path)

    def __call__(self, batch: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
        rows = batch["data"]
        out = np.empty((len(rows), 3), np.float32)
        self.engine.run_into(rows, out)
        return {"probabilities": out}


def main() -> int:
    batch = np.random.default_rng(0).standard_normal((ROWS, 10)).astype(np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = vynfile.write_model(os.path.join(folder, "model.vyn"), metadata=b'{"name": "ray"}')

        # The reference: this process, fresh, loads once, as each actor will.
        expected = Predict(path)({"data": batch})["probabilities"]

        ray.init(num_cpus=ACTORS, include_dashboard=False, _node_ip_address="127.0.0.1",
                 object_store_memory=256 << 20, _temp_dir=os.path.join(folder, "ray"),
                 logging_level="ERROR", log_to_driver=False)
        logging.getLogger("ray.data").setLevel(logging.ERROR)
        try:
            context = ray.data.DataContext.get_current()
            context.execution_options.preserve_order = True  # the results in the order of the rows
            context.enable_progress_bars = False
            # The whole pool is up, each actor with its model loaded, before the first batch is sent.
            context.wait_for_min_actors_s = 600
            rows = ray.data.from_numpy(np.array_split(batch, ROWS // BATCH_ROWS))
            # An actor that dies is not started again, but fails the run: a restarted one could load
            # in a process whose generator has moved on. Ray takes max_restarts only among the
            # remote arguments it has marked as deprecated, and has no named parameter for it yet.
            with warnings.catch_warnings():
                warnings.filterwarnings("ignore", "`ray_remote_args` is deprecated", RayDeprecationWarning)
                outputs = rows.map_batches(Predict, fn_constructor_args=(path,), batch_format="numpy",
                                           batch_size=BATCH_ROWS, compute=ray.data.ActorPoolStrategy(size=ACTORS),
                                           num_cpus=1, max_restarts=0)
            parts = list(outputs.iter_batches(batch_size=None, batch_format="numpy"))
        finally:
            ray.shutdown()
    result = np.concatenate([part["probabilities"] for part in parts])
    return compare(result, expected, f"in batches of {BATCH_ROWS} on a pool of {ACTORS} worker processes (Ray actors)")


if __name__ == "__main__":
    sys.exit(main())
