"""Loading holds one small buffer whatever the size of the file: it reads each section in blocks
and keeps none of them. Proved by an address-space limit far below the sections' size, in a child
process, rather than by measuring."""

import subprocess
import sys

from pace import slowed

SECTIONS = ("metadata", "graph", "weights")
SIZE = 256 << 20

# Loads each model of argv under an address-space limit of what the process has mapped now plus
# 64 MiB; prints the loaded flags and the limit.
UNDER_LIMIT = """
import resource, sys
import _vyn_core as vc
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
limit = size + (64 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
for path in sys.argv[1:]:
    engine = vc.Engine(vc.CPU)
    engine.load_model(path)
    print(engine.is_model_loaded(), end=" ")
print(limit)
"""


def test_sections_larger_than_the_address_space_limit_load(sparse_model, address_space_limit):
    weights = sparse_model("weights.vyn", SIZE, {"weights": None})
    three = sparse_model("three.vyn", SIZE, dict.fromkeys(SECTIONS))
    done = subprocess.run([sys.executable, "-c", UNDER_LIMIT, weights, three], capture_output=True, text=True,
                          timeout=slowed(300))
    assert done.returncode == 0, done.stderr
    *loaded, limit = done.stdout.split()
    assert loaded == ["True", "True"]
    assert SIZE > int(limit), "the limit leaves room for a whole section: the test proves nothing"
