"""The examples that spread runs over worker processes give what one process gives."""

import importlib.util
import os
import subprocess
import sys

import pytest

# Both examples need numpy; the child processes import it, the tests only look it up.
pytest.importorskip("numpy", reason="numpy is not installed; both examples need it")

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples")


# Each example compares its pool of two worker processes with one process, bit for bit, and exits 1
# on any difference. Each makes sure the whole pool has loaded the model before it sends work; which
# process then runs which block is its scheduler's choice, so that is not asserted. Dask and Ray are looked up, not imported: importing them here would start their
# machinery. The Ray example starts and stops a local Ray of its own, listening on 127.0.0.1.
@pytest.mark.parametrize("example, group, needs", [
    ("parallel.py", None, []),
    ("dask_cluster.py", "dask", ["dask", "distributed"]),
    ("ray_data.py", "ray", ["ray", "pyarrow"]),
], ids=["parallel", "dask", "ray"])
def test_example_on_two_worker_processes_gives_what_one_process_gives(example, group, needs):
    missing = [name for name in needs if importlib.util.find_spec(name) is None]
    if missing:
        pytest.skip(f"{example} needs {', '.join(missing)}: the dependency group {group} is not installed")
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, example)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    # Its own two lines and nothing else: a line from Ray or Dask reads to a new user as a failure.
    assert done.stderr == ""
    described, verdict = done.stdout.splitlines()
    assert "on a pool of 2 worker processes" in described
    assert verdict == "results identical to one process, bit for bit"
