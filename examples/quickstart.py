"""Quick start: write a model file, check it, load it, run a batch, time it, describe the engine.

Run it with `make demo` (or `python examples/quickstart.py` once the module is installed).
"""

import os
import tempfile

import _vyn_core as vyn
import vynfile  # the model-file writer next to this script

print(f"vyn-core {vyn.get_version()}, built {vyn.BUILD_DATE}")
for key, value in vyn.get_build_info().items():
    print(f"  {key}: {value}")
print("  devices:", ", ".join(vyn.get_supported_devices()))
print()

with tempfile.TemporaryDirectory() as folder:
    # A model file: a 96-byte header and three sections, each protected by its CRC-32.
    path = vynfile.write_model(
        os.path.join(folder, "sample.vyn"),
        metadata=b'{"name": "sample", "inputs": 10, "outputs": 3}',
        graph=b"linear-relu-softmax",
        weights=bytes(range(120)),
    )

    # Check and describe the file without loading it.
    print("valid file:", vyn.ModelLoader.validate_file(path))
    for key, value in vyn.ModelLoader.inspect_model(path).items():
        print(f"  {key}: {value}")
    print()

    # Load it. The engine runs rows of 10 floats through Linear(10 -> 3), ReLU and Softmax.
    engine = vyn.Engine(vyn.Device.CPU)
    engine.load_model(path)

# The engine keeps what it loaded; the file is no longer needed.
batch = [
    [0.0] * 10,
    [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0],
    [-5.0, 4.0, -3.0, 2.0, -1.0, 1.0, -2.0, 3.0, -4.0, 5.0],
    [20.0] * 10,
]
print("outputs (one row of 3 probabilities per input row):")
for row, probabilities in zip(batch, engine.run(batch)):
    print(f"  {row[:3]}... -> [{', '.join(f'{p:.6f}' for p in probabilities)}]")
print()

# Times are whole microseconds, so time a batch large enough to measure.
large_batch = batch * 250
result = engine.benchmark(large_batch, num_runs=100)
print(f"benchmark of 100 runs of {len(large_batch)} rows (ms):")
print(f"  mean {result.mean_time_ms:.3f}  std {result.std_time_ms:.3f}  "
      f"min {result.min_time_ms:.3f}  max {result.max_time_ms:.3f}")
print()

print(engine.get_model_info())
print("That model file was temporary and is gone: the engine keeps what it loaded.")
print("To write one that stays: python examples/vynfile.py model.vyn")
