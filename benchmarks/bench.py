"""What a user of _vyn_core pays for each operation, against what they would use instead.

Each figure times its contenders interleaved in one process: round after round, every contender
runs once per round and the order rotates, so that the load of a shared machine falls on all of
them alike. Figures are ratios of medians; absolute times are shown only for orientation. The
garbage collector is paused inside a timed interval, as timeit does: every inference contender
builds the same number of Python lists and would pay the same collections.
"""

from __future__ import annotations

import argparse
import array
import gc
import glob
import itertools
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import _vyn_core as vyn

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import vynfile  # noqa: E402

IN, OUT = 10, 3


# --- timing -----------------------------------------------------------------------------------

def race(contenders: dict, rounds: int, calls: int = 1) -> dict:
    """Median seconds per call of each contender, a (function, argument) pair, over interleaved rounds."""
    names = list(contenders)
    for func, arg in contenders.values():
        func(arg)  # lazy initialisation and first-touch costs stay outside the timing
    samples: dict = {name: [] for name in names}
    for r in range(rounds):
        shift = r % len(names)
        for name in names[shift:] + names[:shift]:
            func, arg = contenders[name]
            calls_range = range(calls)
            gc.collect()
            gc.disable()
            try:
                t0 = time.perf_counter()
                for _ in calls_range:
                    func(arg)
                t1 = time.perf_counter()
            finally:
                gc.enable()
            samples[name].append((t1 - t0) / calls)
    return {name: statistics.median(s) for name, s in samples.items()}


# --- report -----------------------------------------------------------------------------------

def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


class Table:
    def __init__(self):
        self.sections: dict = {}
        self.verdicts: list = []

    def line(self, figure: str, text: str, ok: bool | None = None) -> None:
        self.sections.setdefault(figure, []).append(text)
        if ok is not None:
            self.verdicts.append(ok)

    def times(self, figure: str, title: str, times: dict, targets: dict | None = None) -> None:
        """One line per contender; the ratio is vyn's time over the contender's."""
        self.line(figure, title)
        for name, t in times.items():
            text = f"    {name:<12}{fmt_time(t)}"
            if name != "vyn":
                ratio = times["vyn"] / t
                text += f"   vyn/{name:<11} = {ratio:6.3f}"
                if targets and name in targets:
                    limit, ok = targets[name], ratio <= targets[name]
                    self.line(figure, f"{text}   target <= {limit:<4} {verdict(ok)}", ok)
                    continue
            self.line(figure, text)

    def show(self) -> None:
        for figure in sorted(self.sections):
            print("\n".join(self.sections[figure]))
        print(f"\ntargets met: {sum(self.verdicts)} of {len(self.verdicts)}")


def verdict(ok: bool) -> str:
    return "met" if ok else "NOT MET"


# --- 4: model loading -------------------------------------------------------------------------

PEAK_SCRIPT = """
import resource, sys
import _vyn_core as vyn
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
vyn.Engine(vyn.Device.CPU).load_model(sys.argv[1])
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before * 1024, after * 1024)
"""


def write_big_model(path: str, size: int) -> int:
    """A model whose weights section is `size` random bytes with their CRC-32; returns its offset.

    Written in pieces: this process must stay small, because a child process starts with the
    peak resident size of the process that spawned it already on its ru_maxrss.
    """
    chunk = 1 << 20
    offset = vynfile.HEADER_SIZE
    rng = random.Random(size)
    with open(path, "wb") as f:
        f.write(bytes(vynfile.HEADER_SIZE))
        crc = 0
        for _ in range(size // chunk):
            piece = rng.randbytes(chunk)
            crc = zlib.crc32(piece, crc)
            f.write(piece)
        assert crc != 0, "a stored 0 would switch the check off"
        f.seek(0)
        f.write(vynfile.pack_header(weights_offset=offset, weights_size=size, weights_checksum=crc))
    return offset


def figure_4(table: Table, workdir: str, size: int, rounds: int) -> None:
    path = os.path.join(workdir, "big.vyn")
    offset = write_big_model(path, size)

    # Memory first, while this process is still small (see write_big_model).
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, path], check=True, capture_output=True, text=True)
    before, after = (int(v) for v in out.stdout.split())

    def vyn_load(p):
        vyn.Engine(vyn.Device.CPU).load_model(p)

    def read(p):
        with open(p, "rb", buffering=0) as f:
            f.seek(offset)
            return f.read(size)

    def read_crc(p):
        return zlib.crc32(read(p))

    times = race({"vyn": (vyn_load, path), "read": (read, path), "read+crc32": (read_crc, path)}, rounds)
    os.unlink(path)

    table.times("4", f"4. load_model of a file with a {size >> 20} MiB weights section and its CRC-32", times,
                targets={"read": 1.5})
    faster = times["vyn"] < times["read+crc32"]
    table.line("4", f"    vyn faster than read+crc32: {verdict(faster)}", faster)
    peak = after / size
    table.line("4", f"    peak memory of one load: ru_maxrss {after / 2**20:.0f} MiB = {peak:.3f} x the section "
                    f"(before the load {before / 2**20:.0f} MiB)   target <= 1.2 {verdict(peak <= 1.2)}",
               peak <= 1.2)


# --- 1 to 3: inference ------------------------------------------------------------------------

def inference_contenders(engine) -> dict:
    # One thread for every contender: the engine computes on the calling thread only.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import numpy as np
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper

    rng = np.random.default_rng(7)
    weight = ((rng.random((OUT, IN), dtype=np.float32) - 0.5) * 0.1).astype(np.float32)
    bias = np.zeros(OUT, dtype=np.float32)
    weight_t = np.ascontiguousarray(weight.T)

    # The engine's network as an ONNX graph built in memory.
    graph = helper.make_graph(
        [
            helper.make_node("Gemm", ["x", "w", "b"], ["y"], transB=1),
            helper.make_node("Relu", ["y"], ["r"]),
            helper.make_node("Softmax", ["r"], ["p"], axis=1),
        ],
        "builtin_network",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", IN])],
        [helper.make_tensor_value_info("p", TensorProto.FLOAT, ["n", OUT])],
        [
            helper.make_tensor("w", TensorProto.FLOAT, [OUT, IN], weight.ravel().tolist()),
            helper.make_tensor("b", TensorProto.FLOAT, [OUT], bias.tolist()),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    onnx.checker.check_model(model)
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])

    def numpy_pipeline(rows):
        x = np.asarray(rows, dtype=np.float32)
        y = x @ weight_t + bias
        np.maximum(y, 0.0, out=y)
        y -= y.max(axis=1, keepdims=True)
        np.exp(y, out=y)
        y /= y.sum(axis=1, keepdims=True)
        return y.tolist()

    def onnxruntime_run(rows):
        return session.run(None, {"x": np.asarray(rows, dtype=np.float32)})[0].tolist()

    def boundary_floor(rows):
        # The least any implementation pays: the batch's floats into one float32 buffer, and N
        # new lists of 3 new floats, built at C speed from a float32 result buffer.
        packed = array.array("f", itertools.chain.from_iterable(rows))
        flat = array.array("f", bytes(4 * OUT * (len(packed) // IN))).tolist()
        it = iter(flat)
        return list(map(list, zip(it, it, it)))

    funcs = {"vyn": engine.run, "numpy": numpy_pipeline, "onnxruntime": onnxruntime_run, "floor": boundary_floor}

    sample = make_batch(7)
    assert np.allclose(numpy_pipeline(sample), onnxruntime_run(sample), atol=1e-6), "numpy and onnxruntime disagree"
    for name, func in funcs.items():
        out = func(sample)
        assert len(out) == len(sample) and all(len(r) == OUT for r in out), name
    return funcs


def make_batch(n: int) -> list:
    rng = random.Random(n)
    return [[rng.uniform(-10.0, 10.0) for _ in range(IN)] for _ in range(n)]


def figures_1_to_3(table: Table, workdir: str, quick: bool, wanted: set) -> None:
    model = vynfile.write_model(os.path.join(workdir, "small.vyn"), metadata=b"{}", weights=b"w" * 64)
    engine = vyn.Engine(vyn.Device.CPU)
    engine.load_model(model)
    funcs = inference_contenders(engine)

    if "1" in wanted:
        one = make_batch(1)
        times = race({k: (funcs[k], one) for k in ("vyn", "numpy", "onnxruntime")},
                     rounds=7 if quick else 21, calls=500 if quick else 3000)
        table.times("1", "1. run latency, 1 row of 10 floats", times, targets={"numpy": 0.15, "onnxruntime": 0.05})

    if wanted & {"2", "3"}:
        for n, rounds, calls in ((1000, 7 if quick else 21, 20), (100_000, 3 if quick else 9, 1)):
            rows = make_batch(n)
            times = race({k: (f, rows) for k, f in funcs.items()}, rounds=rounds, calls=calls)
            targets = {"numpy": 0.25, "floor": 1.0} if n == 100_000 else None
            table.times("2", f"2/3. run throughput, {n:,} rows of 10 floats "
                             f"(vyn {n / times['vyn'] / 1e6:.2f} M rows/s; floor = item 3)", times, targets)


# --- 5: the checksum alone --------------------------------------------------------------------

def find_crc_tool() -> str | None:
    found = glob.glob(os.path.join(ROOT, "build", "*", "vyn_crc_tool"))
    return max(found, key=os.path.getmtime) if found else None


def figure_5(table: Table, tool: str | None, quick: bool) -> None:
    if tool is None:
        table.line("5", "5. CRC-32 alone: vyn_crc_tool is not built (make build builds it)", False)
        return
    # A buffer that stays in the core's cache shows the kernels' own speed; one of 64 MiB is what
    # a large section costs, where reading memory limits the faster kernel.
    for kib, label in ((256, "256 KiB, in cache"), (64 << 10, "64 MiB, from memory")):
        out = subprocess.run([tool, "bench", str(kib), str(5 if quick else 21)], check=True, capture_output=True,
                             text=True)
        report = json.loads(out.stdout)
        speed = {name: kib / 2**20 / seconds for name, seconds in report["seconds"].items()}
        table.line("5", f"5. CRC-32 alone on one buffer of {label} (vyn runs its {report['kernel']} kernel)")
        for name, gibps in speed.items():
            table.line("5", f"    {name:<12}{gibps:8.2f} GiB/s")
        ratio = speed["vyn"] / speed["zlib"]
        table.line("5", f"    vyn/zlib throughput = {ratio:.2f}   target >= 2   {verdict(ratio >= 2)}", ratio >= 2)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller sizes, for a smoke run")
    parser.add_argument("--figures", default="12345", help="the figures to measure, for example 15")
    parser.add_argument("--crc-tool", default=None, help="path of the vyn_crc_tool executable")
    args = parser.parse_args()
    wanted = set(args.figures)

    table = Table()
    with tempfile.TemporaryDirectory() as workdir:
        if "4" in wanted:
            figure_4(table, workdir, (16 if args.quick else 256) << 20, 3 if args.quick else 7)
        if wanted & {"1", "2", "3"}:
            figures_1_to_3(table, workdir, args.quick, wanted)
    if "5" in wanted:
        figure_5(table, args.crc_tool or find_crc_tool(), args.quick)
    table.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
