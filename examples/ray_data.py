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
one whose generator had moved on could come to host an actor. The actors return float32 arrays,
which hold every output value exactly.
"""

import os
import sys
import tempfile

# Before Ray is imported: a Ray of this machine alone, whose every server listens on 127.0.0.1
# (without this, Ray takes the address of the network interface, even for `_node_ip_address`
# 127.0.0.1), and no report of the run sent anywhere.
os.environ.setdefault("RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER", "0")
os.environ.setdefault("RAY_USAGE_STATS_ENABLED", "0")

import numpy as np
import ray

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
        return {"probabilities": np.asarray(self.engine.run(rows), np.float32),
                "pid": np.full(len(rows), os.getpid())}


def main() -> int:
    batch = np.random.default_rng(0).standard_normal((ROWS, 10)).astype(np.float32)
    with tempfile.TemporaryDirectory() as folder:
        path = vynfile.write_model(os.path.join(folder, "model.vyn"), metadata=b'{"name": "ray"}')

        # The reference: this process, fresh, loads once, as each actor will.
        engine = vyn.Engine(vyn.Device.CPU)
        engine.load_model(path)
        expected = np.asarray(engine.run(batch), np.float32)

        ray.init(num_cpus=ACTORS, include_dashboard=False, _node_ip_address="127.0.0.1",
                 object_store_memory=256 << 20, _temp_dir=os.path.join(folder, "ray"),
                 logging_level="ERROR", log_to_driver=False)
        try:
            context = ray.data.DataContext.get_current()
            context.execution_options.preserve_order = True  # the results in the order of the rows
            context.enable_progress_bars = False
            rows = ray.data.from_numpy(np.array_split(batch, ROWS // BATCH_ROWS))
            outputs = rows.map_batches(Predict, fn_constructor_args=(path,), batch_format="numpy",
                                       batch_size=BATCH_ROWS, compute=ray.data.ActorPoolStrategy(size=ACTORS), num_cpus=1)
            parts = list(outputs.iter_batches(batch_size=None, batch_format="numpy"))
        finally:
            ray.shutdown()
    result = np.concatenate([part["probabilities"] for part in parts])
    actors = len(np.unique(np.concatenate([part["pid"] for part in parts])))
    return compare(result, expected, f"in batches of {BATCH_ROWS} on {actors} worker processes of Ray actors")


if __name__ == "__main__":
    sys.exit(main())
