"""What a user of _vyn_core pays for each operation, against what they would use instead.

Each block times its contenders interleaved in one process: round after round, every contender
runs once per round and the order rotates, so that the load of a shared machine falls on all of
them alike. Verdicts are ratios of medians; absolute times are shown only for orientation.
"""

from __future__ import annotations

import argparse
import array
import collections.abc
import gc
import glob
import itertools
import json
import os
import platform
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

SECTIONS = ("arrays", "lists", "kinds", "load", "crc")

LEGEND = """\
Each block times vyn and its contenders interleaved in one process; vyn/X is vyn's median time over
X's (below 1: vyn is faster). Arrays in and out: run_into writes into a float32 array made
beforehand, as numpy does with out=; ONNX Runtime returns a new array, on one thread and with its
default threads. Lists out: the contenders of a run get the same batch, compute the same network
(Linear 10 -> 3, ReLU, Softmax) on one thread and return the same lists of 3 floats per row:
  numpy        a float32 pipeline: asarray, @, maximum, exp, sums, tolist()
  onnxruntime  the network as an ONNX graph, one thread: asarray, run, tolist()
  floor        no competitor, what the Python boundary costs: the result lists built at C speed
               from a float32 buffer (numpy's tolist()) plus, for a batch of lists, reading its
               floats into one float32 buffer (array.array)
  collector    on: Python's cyclic garbage collector runs, as in any program; off: it is paused for
               the timed calls, as timeit does
For a load, the unavoidable copy and the best a Python user could write instead:
  readv          the file read to its end by os.readv into one reused 256 KiB buffer
  readv+zlib_ng  the same, with zlib_ng.crc32 carried over each block
For the CRC-32 alone, passes over one buffer: vyn (compute_crc32, which loads use) and each of its
kernels the processor has, forced, through vyn_crc_tool (so the 128-bit "clmul" kernel is timed on a
processor with VPCLMULQDQ too), interleaved with zlib.crc32, zlib_ng.crc32 and isal_zlib.crc32 called
from Python (their call costs some 0.1 us a pass).
Targets, checked on the lines that end in met or NOT MET; a goal beside a target is shown, not counted:
  run_into, float32 arrays in and out, collector on: vyn/onnxruntime (one thread) <= 0.1 at 1 row
    and <= 0.5 at 1,000 and 100,000 rows (goal 0.3); on 100,000 rows its mean <= 1.3 x the engine
    alone (benchmark's mean; run_into timed as benchmark times its runs, after 5 untimed calls),
    and no Python object left per row
  float32 array, collector on: 100,000 rows vyn/numpy <= 0.5 and vyn/onnxruntime <= 1.0;
    1 row vyn/onnxruntime <= 0.1; peak memory of a run beyond its result <= one packed float32 batch
  lists, 100,000 rows: vyn/numpy <= 0.25 with the collector on and off, vyn/floor <= 1.0 with it off;
    1 row, collector off: vyn/numpy <= 0.15 and vyn/onnxruntime <= 0.05
  other batch kinds, 100,000 rows, collector on: int64, int32, bool, float16 and big-endian float32
    arrays vyn/float32 <= 1.5 (vyn float32: the same values as a float32 array), vyn/numpy <= 1.0 and
    vyn/onnxruntime <= 1.0 (they get the same array and cast it); a deque, a tuple and a list
    subclass of the rows X/list <= 1.2 (X's time over the same rows as a list of lists)
  load_model, file in the page cache, 64 MiB and up: vyn/read <= 0.5, vyn/read+crc32 <= 0.3,
    vyn/readinto <= 1.4; 256 MiB and up: vyn/readv <= 1.5 (goal 1.3), vyn/readv+zlib_ng <= 1.0;
    peak memory growth of one load <= 2 MiB at every size
  load_model, file evicted from the page cache before each sample, 256 MiB: vyn/cat <= 1.3
  CRC-32 alone: vyn/zlib throughput >= 2; 64 KiB to 4 MiB: vyn over the faster of zlib_ng and isal
    >= 1.0 (goal 1.3)
"""


# --- timing -----------------------------------------------------------------------------------

def race(contenders: dict, rounds: int, calls: int = 1, collector: bool = False, summary=statistics.median,
         before_each=None) -> dict:
    """Median (or another summary) of the seconds per call of each contender, a (function, argument)
    pair, over interleaved rounds.

    Every sample starts from a fresh collection, and from before_each() when it is given; with
    collector=False the collector is then paused for the timed calls.
    """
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
            if before_each is not None:
                before_each()
            if not collector:
                gc.disable()
            try:
                t0 = time.perf_counter()
                for _ in calls_range:
                    func(arg)
                t1 = time.perf_counter()
            finally:
                gc.enable()
            samples[name].append((t1 - t0) / calls)
    return {name: summary(s) for name, s in samples.items()}


# --- report -----------------------------------------------------------------------------------

def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.1f} ns"


def verdict(ok: bool) -> str:
    return "met" if ok else "NOT MET"


class Table:
    """Prints each line as it is measured, which takes minutes in all; counts the verdicts."""

    def __init__(self):
        self.verdicts: list = []

    def line(self, text: str, ok: bool | None = None) -> None:
        print(text, flush=True)
        if ok is not None:
            self.verdicts.append(ok)

    def times(self, title: str, times: dict, targets: dict | None = None, goals: dict | None = None) -> None:
        """One line per contender; the ratio is vyn's time over the contender's."""
        self.line(title)
        width = max(12, *(len(name) + 2 for name in times))
        for name, t in times.items():
            text = f"    {name:<{width}}{fmt_time(t)}"
            if name == "vyn":
                self.line(text)
                continue
            ratio = times["vyn"] / t
            text += f"   vyn/{name:<{width - 1}} = {ratio:6.3f}"
            if targets and name in targets:
                ok = ratio <= targets[name]
                text += f"   target <= {targets[name]:<4} {verdict(ok)}"
                if goals and name in goals:
                    text += f"   goal <= {goals[name]:<4} {verdict(ratio <= goals[name])}"
                self.line(text, ok)
            else:
                self.line(text)

    def show(self) -> None:
        print(f"\ntargets met: {sum(self.verdicts)} of {len(self.verdicts)}")


# --- model loading ----------------------------------------------------------------------------

LOAD_SIZES = (1 << 20, 64 << 20, 256 << 20, 1 << 30)
COPY_BLOCK = 256 << 10
COLD_SIZE = 256 << 20
PEAK_LIMIT_MIB = 2.0

# Growth of the peak resident size (VmHWM) over one load, in a fresh process: the engine is made
# first, so that what is counted is the load alone.
LOAD_PEAK_SCRIPT = """
import sys
import _vyn_core as vyn

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))

engine = vyn.Engine(vyn.Device.CPU)
before = peak()
engine.load_model(sys.argv[1])
print(peak() - before)
"""


def write_big_model(path: str, size: int) -> int:
    """A model whose weights section is `size` random bytes with their CRC-32; returns its offset.

    Written in pieces, so that this process stays small, and flushed to the disk, so that its pages
    can be dropped from the page cache for a cold read.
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
        f.flush()
        os.fsync(f.fileno())
    return offset


def load_contenders(path: str, offset: int, size: int) -> dict:
    """load_model of the file at path, and reads of its weights section, as race() contenders: a plain
    read, the same with zlib.crc32, and readinto a buffer of the section's size made once."""
    buffer = bytearray(size)

    def vyn_load(p):
        vyn.Engine(vyn.Device.CPU).load_model(p)

    def read(p):
        with open(p, "rb", buffering=0) as f:
            f.seek(offset)
            return f.read(size)

    def read_crc(p):
        return zlib.crc32(read(p))

    def readinto(p):
        with open(p, "rb", buffering=0) as f:
            f.seek(offset)
            f.readinto(buffer)

    return {"vyn": (vyn_load, path), "read": (read, path), "read+crc32": (read_crc, path),
            "readinto": (readinto, path)}


def copy_contenders(path: str) -> dict:
    """The whole file read through one reused buffer of a load's block size, as race() contenders:
    the copy a load cannot avoid, and the same with zlib_ng.crc32 carried over each block."""
    import zlib_ng.zlib_ng as zlib_ng

    buffer = bytearray(COPY_BLOCK)
    buffers = [buffer]
    view = memoryview(buffer)

    def readv(p):
        fd = os.open(p, os.O_RDONLY)
        try:
            while os.readv(fd, buffers):
                pass
        finally:
            os.close(fd)

    def readv_crc(p):
        crc = 0
        fd = os.open(p, os.O_RDONLY)
        try:
            while n := os.readv(fd, buffers):
                crc = zlib_ng.crc32(view[:n], crc)
        finally:
            os.close(fd)
        return crc

    return {"readv": (readv, path), "readv+zlib_ng": (readv_crc, path)}


def cat(path: str) -> None:
    """The file read to its end through one reused 128 KiB buffer, as cat does."""
    buffer = bytearray(128 << 10)
    with open(path, "rb", buffering=0) as f:
        while f.readinto(buffer):
            pass


def evict(path: str) -> None:
    """Drops the file's pages from the page cache, so that the next read comes from the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def load_peak_growth(path: str) -> int:
    out = subprocess.run([sys.executable, "-c", LOAD_PEAK_SCRIPT, path], check=True, capture_output=True, text=True)
    return int(out.stdout)


def model_loading(table: Table, workdir: str, sizes: tuple, rounds: int) -> None:
    path = os.path.join(workdir, "big.vyn")
    for size in sizes:
        offset = write_big_model(path, size)
        try:
            growth = load_peak_growth(path)
            calls = max(1, (64 << 20) // size)  # some 64 MiB a sample
            times = race({**load_contenders(path, offset, size), **copy_contenders(path)}, rounds, calls)
        finally:
            os.unlink(path)
        targets = {"read": 0.5, "read+crc32": 0.3, "readinto": 1.4} if size >= 64 << 20 else {}
        goals = {}
        if size >= 256 << 20:
            targets |= {"readv": 1.5, "readv+zlib_ng": 1.0}
            goals = {"readv": 1.3}
        table.times(f"load_model of a file with a {size >> 20} MiB weights section and its CRC-32, in the page cache "
                    f"({size / 2**30 / times['vyn']:.2f} GiB/s)", times, targets, goals)
        mib = growth / 2**20
        ok = mib <= PEAK_LIMIT_MIB
        table.line(f"    peak memory growth of one load: {mib:.2f} MiB   target <= {PEAK_LIMIT_MIB:g} {verdict(ok)}", ok)


def cold_loading(table: Table, workdir: str, size: int, rounds: int) -> None:
    path = os.path.join(workdir, "big.vyn")
    write_big_model(path, size)
    try:
        contenders = {"vyn": (lambda p: vyn.Engine(vyn.Device.CPU).load_model(p), path), "cat": (cat, path)}
        times = race(contenders, rounds, before_each=lambda: evict(path))
    finally:
        os.unlink(path)
    table.times(f"load_model of a file with a {size >> 20} MiB weights section, evicted from the page cache "
                f"before each sample", times, targets={"cat": 1.3})


# --- runs -------------------------------------------------------------------------------------

def network_weights() -> tuple:
    """Weight [OUT, IN] and bias of the contenders' network, as float32 arrays."""
    import numpy as np

    rng = np.random.default_rng(7)
    weight = ((rng.random((OUT, IN), dtype=np.float32) - 0.5) * 0.1).astype(np.float32)
    return weight, np.zeros(OUT, dtype=np.float32)


def onnx_session(weight, bias, threads: int | None):
    """An ONNX Runtime session of the engine's network built in memory; threads=None leaves ONNX
    Runtime its default thread pools."""
    import onnx
    import onnxruntime as ort
    from onnx import TensorProto, helper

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
    if threads is not None:
        options.intra_op_num_threads = threads
        options.inter_op_num_threads = threads
    return ort.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])


def contenders(engine) -> dict:
    """The run functions by name; each takes a batch, as a float32 array or as lists of rows, and
    returns lists (numpy and onnxruntime end in tolist())."""
    # One thread for every contender: the engine computes on the calling thread only.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    os.environ.setdefault("OMP_NUM_THREADS", "1")
    import numpy as np

    weight, bias = network_weights()
    weight_t = np.ascontiguousarray(weight.T)
    session = onnx_session(weight, bias, threads=1)

    def numpy_pipeline(batch):
        x = np.asarray(batch, dtype=np.float32)
        y = x @ weight_t + bias
        np.maximum(y, 0.0, out=y)
        y -= y.max(axis=1, keepdims=True)
        np.exp(y, out=y)
        y /= y.sum(axis=1, keepdims=True)
        return y.tolist()

    def onnxruntime_run(batch):
        return session.run(None, {"x": np.asarray(batch, dtype=np.float32)})[0].tolist()

    def floor(batch):
        if not isinstance(batch, np.ndarray):
            array.array("f", itertools.chain.from_iterable(batch))  # the batch's floats into one buffer
        return np.zeros((len(batch), OUT), dtype=np.float32).tolist()

    funcs = {"vyn": engine.run, "numpy": numpy_pipeline, "onnxruntime": onnxruntime_run, "floor": floor}

    sample = make_rows(7)
    assert np.allclose(numpy_pipeline(sample), onnxruntime_run(sample), atol=1e-6), "numpy and onnxruntime disagree"
    for batch in (sample, np.asarray(sample, dtype=np.float32)):
        for name, func in funcs.items():
            out = func(batch)
            assert len(out) == len(sample) and all(len(r) == OUT for r in out), name
    return funcs


def array_out_contenders(engine, n: int) -> dict:
    """Arrays in and out, as a numpy user holds them: each function takes a float32 array of n rows
    and leaves the results in a float32 array; vyn and numpy write into one made beforehand,
    ONNX Runtime returns a new one."""
    import numpy as np

    weight, bias = network_weights()
    weight_t = np.ascontiguousarray(weight.T)
    one_thread, default_threads = onnx_session(weight, bias, threads=1), onnx_session(weight, bias, threads=None)
    out_vyn, out_numpy = np.empty((n, OUT), np.float32), np.empty((n, OUT), np.float32)
    row_max, row_sum = np.empty((n, 1), np.float32), np.empty((n, 1), np.float32)

    def numpy_into(batch):
        y = np.matmul(batch, weight_t, out=out_numpy)
        y += bias
        np.maximum(y, 0.0, out=y)
        y -= np.max(y, axis=1, keepdims=True, out=row_max)
        np.exp(y, out=y)
        y /= np.sum(y, axis=1, keepdims=True, out=row_sum)
        return y

    return {"vyn": lambda batch: engine.run_into(batch, out_vyn),
            "onnxruntime": lambda batch: one_thread.run(None, {"x": batch})[0],
            "onnxruntime, default threads": lambda batch: default_threads.run(None, {"x": batch})[0],
            "numpy": numpy_into}


def arrays_out(table: Table, engine, quick: bool) -> None:
    """run_into against ONNX Runtime and numpy, arrays in and out, and against the engine alone."""
    import numpy as np

    targets = {1: {"onnxruntime": 0.1}, 1000: {"onnxruntime": 0.5}, 100_000: {"onnxruntime": 0.5}}
    goals = {1000: {"onnxruntime": 0.3}, 100_000: {"onnxruntime": 0.3}}
    for n in (1, 1000, 100_000):
        batch = make_array(n)
        funcs = array_out_contenders(engine, n)
        rounds, calls = rounds_for(n, quick)
        times = race({name: (f, batch) for name, f in funcs.items()}, rounds, calls, collector=True)
        table.times(f"run_into on a float32 numpy array of {n:,} x {IN} into a float32 array, collector on "
                    f"({rate(n, times['vyn'])})", times, targets.get(n), goals.get(n))
        assert np.allclose(funcs["numpy"](batch), funcs["onnxruntime"](batch), atol=1e-6)

    # The boundary's cost over the engine alone, run_into timed as benchmark times its runs: 5
    # calls untimed, then 20 timed back to back, the two alternating round after round; and a
    # single call after a collection, as the race above times every contender, for comparison.
    # Then the Python objects it leaves: none per row.
    n = 100_000
    batch = make_array(n)
    into = array_out_contenders(engine, n)["vyn"]
    rounds, _ = rounds_for(n, quick)
    alone, timed = [], []
    for _ in range(rounds):
        alone.append(engine.benchmark(batch, num_runs=20).mean_time_ms / 1e3)
        for _ in range(5):
            into(batch)
        t0 = time.perf_counter()
        for _ in range(20):
            into(batch)
        timed.append((time.perf_counter() - t0) / 20)
    ratio = statistics.mean(timed) / statistics.mean(alone)
    table.line(f"    run_into on {n:,} float32 rows: mean {fmt_time(statistics.mean(timed))}, the engine alone "
               f"(benchmark's mean) {fmt_time(statistics.mean(alone))}: {ratio:.2f} x   target <= 1.3  "
               f"{verdict(ratio <= 1.3)}", ratio <= 1.3)
    single = race({"vyn": (into, batch)}, rounds, 1, collector=True, summary=statistics.mean)["vyn"]
    table.line(f"    run_into on {n:,} float32 rows, one call after a collection: mean {fmt_time(single)}, "
               f"{single / statistics.mean(alone):.2f} x the engine alone, no target")
    blocks = sys.getallocatedblocks()
    into(batch)
    made = sys.getallocatedblocks() - blocks
    table.line(f"    Python objects left by one run_into of {n:,} rows: {made}   target <= 10  "
               f"{verdict(made <= 10)}", made <= 10)


def make_rows(n: int) -> list:
    rng = random.Random(n)
    return [[rng.uniform(-10.0, 10.0) for _ in range(IN)] for _ in range(n)]


def make_array(n: int):
    import numpy as np

    return np.asarray(make_rows(n), dtype=np.float32)


def rate(n: int, seconds: float) -> str:
    return f"vyn {n / seconds / 1e6:.2f} M rows/s"


def rounds_for(n: int, quick: bool) -> tuple:
    """(rounds, calls per sample) for a batch of n rows."""
    if n == 1:
        return (7, 500) if quick else (21, 3000)
    if n == 1000:
        return (7, 20) if quick else (21, 20)
    return (3, 1) if quick else (9, 1)


RUN_PEAK_SCRIPT = """
import sys
import numpy as np
import _vyn_core as vyn

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

n, model, what = int(sys.argv[1]), sys.argv[2], sys.argv[3]
batch = np.random.default_rng(1).uniform(-10.0, 10.0, (n, 10)).astype(np.float32)
result_buffer = np.zeros((n, 3), dtype=np.float32)
engine = vyn.Engine(vyn.Device.CPU)
engine.load_model(model)
engine.run(batch[:8])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from the current one
before = status("VmRSS:")
result = engine.run(batch) if what == "run" else result_buffer.tolist()
print(status("VmHWM:") - before)
"""


def run_peak_memory(table: Table, model: str, n: int) -> None:
    """Peak memory a run on an array adds beyond its result: one child process runs the engine,
    another builds the same result lists alone; each reports how far its peak resident size grew."""
    def growth(what: str) -> int:
        out = subprocess.run([sys.executable, "-c", RUN_PEAK_SCRIPT, str(n), model, what], check=True,
                             capture_output=True, text=True)
        return int(out.stdout)

    run, lists = growth("run"), growth("lists")
    packed = n * IN * 4
    extra = (run - lists) / packed
    table.line(f"    peak memory of a run on {n:,} rows: {run / 2**20:.1f} MiB, of which the result lists "
               f"{lists / 2**20:.1f} MiB; beyond them {(run - lists) / 2**20:.1f} MiB = {extra:.2f} x the packed "
               f"float32 batch   target <= 1.0 {verdict(extra <= 1.0)}", extra <= 1.0)


def small_model(workdir: str) -> tuple:
    """A small model file in workdir and an engine that has loaded it: (path, engine)."""
    model = vynfile.write_model(os.path.join(workdir, "small.vyn"), metadata=b"{}", weights=b"w" * 64)
    engine = vyn.Engine(vyn.Device.CPU)
    engine.load_model(model)
    return model, engine


class RowList(list):
    """A list subclass, as a library's own container of rows would be."""


class RowSequence(collections.abc.Sequence):
    """A Sequence written in Python: reading each row runs its __getitem__."""

    def __init__(self, rows):
        self.rows = rows

    def __getitem__(self, i):
        return self.rows[i]

    def __len__(self):
        return len(self.rows)


# Arrays that users hold besides float32 ones, each read by its dtype; int64 is what
# DataFrame.to_numpy() gives for integer columns.
CAST_DTYPES = {"int64": "<i8", "int32": "<i4", "bool": "?", "float16": "<f2", "big-endian float32": ">f4"}


def batch_kinds(table: Table, funcs: dict, quick: bool) -> None:
    """Arrays of other dtypes against the same values as float32, and sequences of rows other than
    a list against the same rows as a list of lists."""
    import numpy as np

    n = 10_000 if quick else 100_000
    rounds, calls = rounds_for(n, quick)
    values = make_array(n)
    for name, dtype in {"float64": "<f8", **CAST_DTYPES}.items():
        batch = values > 0 if dtype == "?" else values.astype(dtype)
        contenders = {"vyn": (funcs["vyn"], batch), "vyn float32": (funcs["vyn"], batch.astype(np.float32)),
                      "numpy": (funcs["numpy"], batch), "onnxruntime": (funcs["onnxruntime"], batch)}
        times = race(contenders, rounds, calls, collector=True)
        targets = {"vyn float32": 1.5, "numpy": 1.0, "onnxruntime": 1.0} if name in CAST_DTYPES else None
        table.times(f"run on a {name} numpy array of {n:,} x {IN}, collector on ({rate(n, times['vyn'])})", times,
                    targets)

    rows = make_rows(n)
    sequences = {"list of lists": rows, "deque of lists": collections.deque(rows), "tuple of lists": tuple(rows),
                 "list subclass": RowList(rows), "tuple of tuples": tuple(map(tuple, rows)),
                 "Sequence class": RowSequence(rows)}
    times = race({name: (funcs["vyn"], batch) for name, batch in sequences.items()}, rounds, calls, collector=True)
    table.line(f"run on {n:,} rows of {IN} floats in other sequences than a list, collector on "
               "(X/list: X's time over the list of lists')")
    for name, t in times.items():
        text = f"    {name:<16}{fmt_time(t)}"
        ratio = t / times["list of lists"]
        if name == "list of lists":
            table.line(text)
        elif name == "Sequence class":  # its own Python code runs for every row: no target
            table.line(f"{text}   X/list = {ratio:6.3f}")
        else:
            table.line(f"{text}   X/list = {ratio:6.3f}   target <= 1.2  {verdict(ratio <= 1.2)}", ratio <= 1.2)


def runs(table: Table, workdir: str, quick: bool, wanted: set) -> None:
    model, engine = small_model(workdir)
    funcs = contenders(engine)

    def race_runs(what: str, batch, collector: bool, targets: dict | None, note: str = "") -> None:
        n = len(batch)
        rounds, calls = rounds_for(n, quick)
        times = race({k: (f, batch) for k, f in funcs.items()}, rounds, calls, collector)
        table.times(f"run on {what}, collector {'on' if collector else 'off'}{note} ({rate(n, times['vyn'])})",
                    times, targets)

    if "arrays" in wanted:
        arrays_out(table, engine, quick)
        targets = {1: {"onnxruntime": 0.1}, 100_000: {"numpy": 0.5, "onnxruntime": 1.0}}
        for n in (1, 1000, 100_000):
            race_runs(f"a float32 numpy array of {n:,} x {IN}", make_array(n), True, targets.get(n),
                      ", lists out (every contender ends in tolist())")
        run_peak_memory(table, model, 1_000_000)
        # Without the collections the contenders' list building pays, for where the time goes.
        race_runs(f"a float32 numpy array of 100,000 x {IN}", make_array(100_000), False, None, ", no target")

    if "lists" in wanted:
        race_runs(f"lists of 100,000 rows of {IN} floats", make_rows(100_000), True, {"numpy": 0.25})
        targets = {1: {"numpy": 0.15, "onnxruntime": 0.05}, 100_000: {"numpy": 0.25, "floor": 1.0}}
        for n in (1, 1000, 100_000):
            race_runs(f"lists of {n:,} rows of {IN} floats", make_rows(n), False, targets.get(n))

    if "kinds" in wanted:
        batch_kinds(table, funcs, quick)


# --- the checksum alone -----------------------------------------------------------------------

def find_crc_tool() -> str | None:
    found = glob.glob(os.path.join(ROOT, "build", "*", "vyn_crc_tool"))
    return max(found, key=os.path.getmtime) if found else None


CRC_SIZES = ((64 << 10, "64 KiB, in cache"), (256 << 10, "256 KiB, in cache"), (4 << 20, "4 MiB, in cache"),
             (64 << 20, "64 MiB, from memory"))
# The anchors' target holds up to here, where the buffer stays in a cache; beyond, memory's speed decides.
ANCHOR_LIMIT = 4 << 20


def processor_name() -> str:
    """The model name the operating system reports for the processor, or failing that its architecture."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and value.strip():
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def crc_kernels(tool: str) -> tuple:
    """(the kernel compute_crc32 uses, the kernels this processor has), by the checksum tool's account."""
    active, *kernels = subprocess.run([tool, "kernels"], check=True, capture_output=True, text=True).stdout.splitlines()
    return active.removeprefix("active "), [line.split()[0] for line in kernels if line.endswith(" yes")]


def crc_contenders(tool: str, kernels: list, path: str, data: bytes) -> tuple:
    """(process, contenders): each contender is a function of a pass count that returns the seconds
    those passes over the buffer took and the CRC-32. vyn's, compute_crc32 and each of `kernels`
    forced, through the checksum tool started on a copy of the buffer, time themselves there; the
    Python anchors are timed here."""
    from isal import isal_zlib
    from zlib_ng import zlib_ng

    process = subprocess.Popen([tool, "time", path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def in_tool(name):
        def run(passes):
            process.stdin.write(f"{name} {passes}\n")
            process.stdin.flush()
            seconds, crc = process.stdout.readline().split()
            return float(seconds), int(crc, 16)
        return run

    def in_python(crc32):
        def run(passes):
            t0 = time.perf_counter()
            for _ in range(passes):
                crc = crc32(data)
            return time.perf_counter() - t0, crc
        return run

    contenders = {"vyn": in_tool("compute_crc32"), **{f"vyn {k}": in_tool(k) for k in kernels},
                  "zlib": in_python(zlib.crc32), "zlib_ng": in_python(zlib_ng.crc32),
                  "isal": in_python(isal_zlib.crc32)}
    return process, contenders


def checksum(table: Table, workdir: str, tool: str | None, quick: bool) -> None:
    if tool is None:
        table.line("CRC-32 alone: vyn_crc_tool is not built (make build builds it)", False)
        return
    rounds = 5 if quick else 21
    active, kernels = crc_kernels(tool)
    table.line(f"CRC-32 alone on {processor_name()}, which has the kernels {', '.join(kernels)}: vyn runs its "
               f"{active} kernel, and each is timed forced as vyn <kernel>")
    for size, label in CRC_SIZES:
        data = random.Random(size).randbytes(size)
        path = os.path.join(workdir, "crc.bin")
        with open(path, "wb") as f:
            f.write(data)
        passes = max(1, (64 << 20) // size)  # some 64 MiB a sample
        process, contenders = crc_contenders(tool, kernels, path, data)
        samples: dict = {name: [] for name in contenders}
        try:
            names = list(contenders)
            for r in range(rounds):
                shift = r % len(names)
                for name in names[shift:] + names[:shift]:
                    seconds, crc = contenders[name](passes)
                    assert crc == zlib.crc32(data), f"{name} disagrees with zlib.crc32"
                    samples[name].append(seconds / passes)
        finally:
            process.stdin.close()
            process.wait()
        speed = {name: size / 2**30 / statistics.median(s) for name, s in samples.items()}
        table.line(f"CRC-32 alone on one buffer of {label} (vyn runs its {active} kernel)")
        for name, gibps in speed.items():
            table.line(f"    {name:<14}{gibps:8.2f} GiB/s")
        ratio = speed["vyn"] / speed["zlib"]
        table.line(f"    vyn/zlib throughput = {ratio:.2f}   target >= 2   {verdict(ratio >= 2)}", ratio >= 2)
        best = max(("zlib_ng", "isal"), key=speed.get)
        ratio = speed["vyn"] / speed[best]
        text = f"    vyn/{best} throughput = {ratio:.2f} (the faster anchor)"
        if size <= ANCHOR_LIMIT:
            table.line(f"{text}   target >= 1.0 {verdict(ratio >= 1.0)}   goal >= 1.3 {verdict(ratio >= 1.3)}",
                       ratio >= 1.0)
        else:
            table.line(text)


def load_average(when: str) -> str:
    return f"load average (1, 5, 15 min) at the {when}: {', '.join(f'{v:.2f}' for v in os.getloadavg())}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds and smaller sizes, for a smoke run")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, default=SECTIONS, metavar="SECTION",
                        help=f"measure only these: {', '.join(SECTIONS)}")
    parser.add_argument("--crc-tool", default=None, help="path of the vyn_crc_tool executable")
    args = parser.parse_args()
    wanted = set(args.only)

    print(LEGEND)
    print(load_average("start"))
    table = Table()
    with tempfile.TemporaryDirectory() as workdir:
        if "load" in wanted:
            model_loading(table, workdir, LOAD_SIZES[:2] if args.quick else LOAD_SIZES, 3 if args.quick else 9)
            cold_loading(table, workdir, (16 << 20) if args.quick else COLD_SIZE, 3 if args.quick else 5)
        if wanted & {"arrays", "lists", "kinds"}:
            runs(table, workdir, args.quick, wanted)
        if "crc" in wanted:
            checksum(table, workdir, args.crc_tool or find_crc_tool(), args.quick)
    print(load_average("end"))
    table.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
