"""Checks shared by the fuzz targets and by the corpus replay in the test suite.

Each check takes the fuzzer's bytes, drives the module with them and compares what it sees with
an independent reading of the same bytes (struct and zlib here, never the module). Any outcome
other than the documented ones raises AssertionError, or escapes as an unexpected exception;
both are findings. Nothing here needs atheris, so the tests can replay the corpus without it.
"""

from __future__ import annotations

import array
import glob
import itertools
import math
import os
import shutil
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))

import _vyn_core as vc  # noqa: E402
import vynfile  # noqa: E402

SECTIONS = ("metadata", "graph", "weights")
GOOD_BATCH = [[0.25 * k - 1.0 for k in range(10)], [0.0] * 10]


def inputs(target: str) -> list:
    """(name, path) of every checked-in input of a target: the seeds, then the grown corpus."""
    found = []
    for kind in ("seeds", "corpus"):
        folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), kind, target)
        names = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        found += [(f"{kind}/{name}", os.path.join(folder, name)) for name in names]
    return found


def scratch_dir(prefix: str) -> str:
    """A directory for this process's files, in memory where the system has one: every input is
    written as a file, and on a disk the writes cost more time than the module spends reading them.

    libFuzzer ends the process without Python's clean-up, so each directory is named after its
    process, and those of processes that are gone are removed here.
    """
    shm = "/dev/shm"
    base = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else tempfile.gettempdir()
    for stale in glob.glob(os.path.join(base, prefix + "*")):
        pid = stale[len(os.path.join(base, prefix)) :]
        if pid.isdigit() and not process_exists(int(pid)):
            shutil.rmtree(stale, ignore_errors=True)
    path = os.path.join(base, f"{prefix}{os.getpid()}")
    os.makedirs(path, exist_ok=True)
    return path


def process_exists(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # someone else's
        pass
    return True


# --- model files ----------------------------------------------------------------------------

# Byte 12 (reserved, never read by the module) steers the fix-ups below, so mutated seeds keep
# reaching the section readers instead of dying at the magic check.
CONTROL_BYTE = 12
FIX_HEADER = 0x01  # valid magic, version 1 or 2
FIX_BOUNDS = 0x02  # fold offsets and sizes into the file
FIX_CRC = {"metadata": 0x04, "graph": 0x08, "weights": 0x10}
FAIL_ON_LOADED = 0x20  # a load that must fail goes to an engine that already holds a model

# The header bytes that the named fields leave out: the two fillings of pack_header differ there.
RESERVED = [
    i for i, (a, b) in enumerate(zip(vynfile.pack_header(reserved=b"\0"), vynfile.pack_header(reserved=b"\xff")))
    if a != b
]
assert CONTROL_BYTE in RESERVED


def with_header(data: bytes, fields: dict) -> bytes:
    """data with its header rewritten from `fields`; the reserved bytes stay as they were."""
    header = bytearray(vynfile.pack_header(**fields))
    for i in RESERVED:
        header[i] = data[i]
    return bytes(header) + data[vynfile.HEADER_SIZE :]


def control_byte(data: bytes) -> int:
    return data[CONTROL_BYTE] if len(data) >= vynfile.HEADER_SIZE else 0


def shape_model_file(data: bytes) -> bytes:
    """Applies the fix-ups that the control byte asks for; shorter inputs are used as they are."""
    control = control_byte(data)
    if not control:
        return data
    fields = vynfile.unpack_header(data)
    length = len(data)
    if control & FIX_HEADER:
        fields["magic"] = vynfile.MAGIC
        fields["version"] = 1 + (fields["version"] & 1)
    if control & FIX_BOUNDS:
        for name in SECTIONS:
            offset = fields[f"{name}_offset"] % (length + 1)
            fields[f"{name}_offset"] = offset
            fields[f"{name}_size"] %= length - offset + 1
    for name in SECTIONS:
        if control & FIX_CRC[name]:
            offset, size = fields[f"{name}_offset"], fields[f"{name}_size"]
            if size and offset <= length and size <= length - offset:
                # Sections may overlap the header, so the CRC is taken over the final bytes;
                # a checksum field inside its own section cannot be made to match, which is fine.
                body = with_header(data, fields)
                fields[f"{name}_checksum"] = zlib.crc32(body[offset : offset + size])
    return with_header(data, fields)


def expected_header(data: bytes):
    """(named fields, None) for an acceptable header, else (None, loader message)."""
    if len(data) < vynfile.HEADER_SIZE:
        return None, "Failed to read header"
    fields = vynfile.unpack_header(data)
    if fields["magic"] != vynfile.MAGIC:
        return None, "Invalid magic number"
    if fields["version"] not in (1, 2):
        return None, f"Unsupported version: {fields['version']}"
    return fields, None


def expected_section(data: bytes, fields: dict, name: str):
    """(bytes, None) or (None, loader message) for section `name`, as the reader must see it."""
    offset, size, crc = fields[f"{name}_offset"], fields[f"{name}_size"], fields[f"{name}_checksum"]
    if size == 0:
        return (b"{}" if name == "metadata" else b""), None
    if offset > len(data) or size > len(data) - offset:
        return None, f"Failed to read {name}"
    body = data[offset : offset + size]
    if crc != 0 and zlib.crc32(body) != crc:
        return None, f"{name.capitalize()} checksum mismatch"
    return body, None


def expected_file_info(data: bytes, path: str) -> dict:
    info = {"path": path, "size_bytes": str(len(data))}
    fields, error = expected_header(data)
    if error:
        info["error"] = "Loader Error: " + error
        return info
    flags = fields["feature_flags"]
    info.update(
        format="VYN", version=str(fields["version"]), feature_flags=str(flags),
        **{f"{name}_size": str(fields[f"{name}_size"]) for name in SECTIONS},
    )
    for bit, key in ((vynfile.COMPRESSION, "compression"), (vynfile.ENCRYPTION, "encryption"),
                     (vynfile.SIGNING, "signing")):
        if flags & bit:
            info[key] = "enabled"
    return info


def expected_inspection(data: bytes):
    """The dict inspect_model must return, or the raw metadata bytes when they are not UTF-8."""
    fields, error = expected_header(data)
    if error:
        return {"error": "Invalid VYN file"}
    metadata, error = expected_section(data, fields, "metadata")
    if error:
        return {"error": "Loader Error: " + error}
    names = [n for bit, n in ((vynfile.COMPRESSION, "Compression"), (vynfile.ENCRYPTION, "Encryption"),
                              (vynfile.SIGNING, "Digital Signing"), (vynfile.QUANTIZATION, "Quantization"))
             if fields["feature_flags"] & bit]
    try:
        text = metadata.decode("utf-8")
    except UnicodeDecodeError:
        return metadata
    return {
        "features": ", ".join(names) or "None", "format_version": str(fields["version"]),
        "graph_size": str(fields["graph_size"]), "metadata": text, "operators": "Linear, ReLU, Softmax",
        "weights_size": str(fields["weights_size"]),
    }


def expected_load_error(data: bytes, path: str):
    """None when load_model must succeed, else the complete EngineException text."""
    fields, error = expected_header(data)
    if error:
        return "Engine Error: Invalid VYN file: " + path
    for name in SECTIONS:
        _, error = expected_section(data, fields, name)
        if error:
            return "Engine Error: Failed to load model: Loader Error: " + error
    return None


def engine_state(engine) -> tuple:
    return engine.is_model_loaded(), engine.get_model_info(), engine.run(GOOD_BATCH)


class ModelFileChecker:
    """Writes each input as a .vyn file and puts every file operation and a load through it."""

    def __init__(self, workdir: str):
        self.path = os.path.join(workdir, "input.vyn")
        good = vynfile.write_model(os.path.join(workdir, "good.vyn"), metadata=b'{"k": 1}', weights=b"w" * 40)
        self.loaded = vc.Engine(vc.Device.CPU)
        self.loaded.load_model(good)
        self.loaded_state = engine_state(self.loaded)

    def check(self, raw: bytes) -> None:
        data = shape_model_file(raw)
        with open(self.path, "wb") as f:
            f.write(data)
        path = self.path

        assert vc.ModelLoader.validate_file(path) is (expected_header(data)[1] is None)
        assert vc.ModelLoader.get_file_info(path) == expected_file_info(data, path)

        inspection = expected_inspection(data)
        if isinstance(inspection, bytes):
            try:
                vc.ModelLoader.inspect_model(path)
            except UnicodeDecodeError:
                pass
            else:
                raise AssertionError("non-UTF-8 metadata came back as str")
        else:
            assert vc.ModelLoader.inspect_model(path) == inspection

        expected_error = expected_load_error(data, path)
        # A load that must fail goes to the engine holding a model when the control byte asks,
        # and must leave it exactly as it was; every other load goes to a new engine.
        onto_loaded = expected_error is not None and control_byte(data) & FAIL_ON_LOADED
        engine = self.loaded if onto_loaded else vc.Engine(vc.Device.AUTO)
        try:
            engine.load_model(path)
        except vc.EngineException as e:
            assert str(e) == expected_error, (str(e), expected_error)
            if onto_loaded:
                assert engine_state(self.loaded) == self.loaded_state
            else:
                assert engine.get_model_info() == "No model loaded" and not engine.is_model_loaded()
        else:
            assert expected_error is None, expected_error
            assert engine.get_model_info() == f"Model: {path}\nDevice: AUTO\nOperators: 3"
            check_probabilities(GOOD_BATCH, engine.run(GOOD_BATCH))


# --- batches ----------------------------------------------------------------------------------


class ByteReader:
    """Consumes the fuzzer's bytes front to back; past the end every read gives zeros."""

    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0

    def take(self, n: int) -> bytes:
        chunk = self.data[self.pos : self.pos + n]
        self.pos += n
        return chunk.ljust(n, b"\0")

    def byte(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return struct.unpack("<H", self.take(2))[0]


SPECIAL_VALUES = (
    0.0, -0.0, 1.0, -1.0, math.nan, math.inf, -math.inf, 3.4028234663852886e38, -3.4028234663852886e38,
    1e300, -1e300, 1.401298464324817e-45, 1e-320, 0.5, 100.0, -100.0, 88.0, 1e30,
)


class NotANumber:
    """An object that is neither a float nor convertible to one."""


# Values that the binding must refuse with TypeError, and values it converts.
WRONG_VALUES = ("1.0", None, [1.0], NotANumber(), b"1", 10**400, complex(1, 1))
CONVERTIBLE_VALUES = (True, 7, -(2**40))
# Rows that are not sequences of numbers at all.
WRONG_ROWS = ("abcdefghij", 5, None, {"a": 1.0}, b"0123456789", NotANumber())


def make_value(reader: ByteReader):
    kind = reader.byte()
    if kind < 96:
        return SPECIAL_VALUES[reader.byte() % len(SPECIAL_VALUES)]
    if kind < 200:
        return struct.unpack("<f", reader.take(4))[0]
    if kind < 245:
        return struct.unpack("<d", reader.take(8))[0]
    if kind < 250:
        return CONVERTIBLE_VALUES[reader.byte() % len(CONVERTIBLE_VALUES)]
    return WRONG_VALUES[reader.byte() % len(WRONG_VALUES)]


def make_batch(reader: ByteReader):
    """A batch as Python sees it: usually rows of 10 numbers, sometimes ragged, long or wrong."""
    shape = reader.byte()
    if shape < 8:
        # Long: one row object repeated, checked once. From 128 rows on, every loop over the rows
        # fills the top hit-count bucket of the coverage counters; more rows only cost time.
        rows = 128 + reader.u16() % 32
        pattern = [make_value(reader) for _ in range(10)]
        return [pattern] * rows
    rows = shape % 9
    ragged = reader.byte() < 40
    batch = []
    for _ in range(rows):
        marker = reader.byte()
        if marker >= 252:
            batch.append(WRONG_ROWS[reader.byte() % len(WRONG_ROWS)])
            continue
        width = reader.byte() % 24 if ragged else 10
        row = [make_value(reader) for _ in range(width)]
        batch.append(tuple(row) if marker >= 240 else row)
    return batch


# A form byte from this value on hands the batch over as numpy arrays, when the checker takes
# arrays and every row is numbers; numpy is imported only then, so that a replay without arrays
# leaves it out of the process (its import leaves objects that a leak check reports).
ARRAY_FORM = 128
# Byte order and width vary, so a reader of the buffer that takes every array for native float32
# or float64 shows up as a difference from the same values given as lists.
ARRAY_DTYPES = ("<f4", "<f8", ">f4", ">f8", "<f2")
ROWS_AS_ARRAYS = 4  # layouts from here on are lists of 1-D arrays, which may be ragged


def array_form(batch, code: int):
    """The batch's numbers as numpy arrays: code picks the dtype and one of eight layouts."""
    import numpy

    dtype = numpy.dtype(ARRAY_DTYPES[(code >> 3) % len(ARRAY_DTYPES)])
    layout = code & 7
    if len(set(map(len, batch))) > 1 and (layout < ROWS_AS_ARRAYS or layout == 7):
        layout = ROWS_AS_ARRAYS
    with numpy.errstate(all="ignore"):  # narrowing to float16 or float32 may overflow to inf
        if layout >= ROWS_AS_ARRAYS and layout != 7:
            return [row_array(row, dtype, layout, i) for i, row in enumerate(batch)]
        values = numpy.array(batch, dtype=dtype).reshape(len(batch), len(batch[0]) if batch else 10)
    if layout == 1:
        return numpy.asfortranarray(values)
    if layout == 2:
        wider = numpy.zeros((2 * values.shape[0], 2 * values.shape[1]), dtype)
        wider[::2, ::2] = values
        return wider[::2, ::2]
    if layout == 3:
        return values[::-1, ::-1].copy()[::-1, ::-1]
    if layout == 7:
        # Not 2-D: the values laid flat in one row, or every value wrapped in a list of its own.
        return values.ravel() if len(batch) % 2 else values[:, :, None]
    return values


def row_array(row, dtype, layout: int, index: int):
    import numpy

    if layout == 6 and index % 2:
        return row  # lists and arrays mixed in one batch
    values = numpy.array(row, dtype=dtype)
    if layout == 5:
        return values[::-1].copy()[::-1] if index % 2 else numpy.repeat(values, 2)[::2]
    return values


def as_lists(batch):
    """The same values as plain lists of Python floats (arrays have tolist, lists do not)."""
    if hasattr(batch, "tolist"):
        return batch.tolist()
    return [row.tolist() if hasattr(row, "tolist") else row for row in batch]


def float_bits(rows) -> bytes:
    """Every value of every row as a double, bit for bit (so NaNs compare by their bits)."""
    return array.array("d", itertools.chain.from_iterable(rows)).tobytes()


def same_outcome(a, b) -> bool:
    """Whether two calls ended alike: the same rows of values, or the same failure."""
    if isinstance(a, Exception) or isinstance(b, Exception):
        # The binding library's TypeError quotes the argument, which differs between the forms.
        return type(a) is type(b) and (type(a) is TypeError or str(a) == str(b))
    if isinstance(a, vc.BenchmarkResult):
        return isinstance(b, vc.BenchmarkResult)
    return list(map(len, a)) == list(map(len, b)) and float_bits(a) == float_bits(b)


def float32(x) -> float:
    """x narrowed to single precision the way the binding does it (too large becomes infinite)."""
    try:
        return struct.unpack("<f", struct.pack("<f", float(x)))[0]
    except OverflowError:
        return math.copysign(math.inf, float(x))


def is_float_like(v) -> bool:
    if not isinstance(v, (float, int)):
        return False
    try:
        float(v)
    except OverflowError:
        return False
    return True


def is_row_like(row) -> bool:
    return isinstance(row, (list, tuple)) and all(is_float_like(v) for v in row)


def first_rows(batch) -> list:
    """For each row, the index of the first row that is the same object (long batches repeat one)."""
    first = {}
    return [first.setdefault(id(row), i) for i, row in enumerate(batch)]


def distinct_rows(batch) -> list:
    return [i for i, f in enumerate(first_rows(batch)) if i == f]


def check_probabilities(batch, outputs) -> None:
    """N rows of 3 values; rows of finite inputs give probabilities that sum to 1."""
    assert isinstance(outputs, list) and len(outputs) == len(batch)
    assert all(isinstance(out, list) and len(out) == 3 for out in outputs), outputs
    assert all(type(v) is float for v in itertools.chain.from_iterable(outputs)), outputs
    # The same input row must give the same output row wherever it stands.
    firsts = first_rows(batch)
    bits = float_bits(outputs)
    size = 3 * 8  # three doubles a row
    assert bits == b"".join(bits[size * f : size * (f + 1)] for f in firsts), outputs
    for i in sorted(set(firsts)):
        row, out = batch[i], outputs[i]
        values = [float32(float(v)) for v in row]
        if all(math.isfinite(v) for v in values):
            assert all(0.0 <= p <= 1.0 for p in out), out
            assert abs(sum(out) - 1.0) < 1e-5, out
        elif not any(math.isinf(v) for v in values):
            # A NaN turns every Linear result into NaN, and ReLU turns NaN into 0.
            assert out == [float32(1 / 3)] * 3, out
        else:
            assert all(math.isnan(p) or 0.0 <= p <= 1.0 for p in out), out


class BatchChecker:
    """Runs and benchmarks fuzzer-made batches on engines with 0, 1 and 2 loads; with `arrays`,
    the inputs that ask for it go in as numpy arrays, otherwise as lists."""

    def __init__(self, workdir: str, arrays: bool = False):
        self.arrays = arrays
        path = vynfile.write_model(os.path.join(workdir, "batch.vyn"), metadata=b"{}", graph=b"g")
        self.unloaded = vc.Engine(vc.Device.CPU)
        self.loaded = vc.Engine(vc.Device.CPU)
        self.loaded.load_model(path)
        self.twice = vc.Engine(vc.Device.CUDA)
        self.twice.load_model(path)
        self.twice.load_model(path)

    def check(self, raw: bytes) -> None:
        reader = ByteReader(raw)
        which = reader.byte() % 8
        engine = self.unloaded if which == 0 else self.twice if which == 1 else self.loaded
        num_runs = reader.byte() % 6 - 2
        bench = reader.byte() < 64
        batch = make_batch(reader)
        benchmarking = bench and len(batch) <= 16

        def call(inputs):
            try:
                return engine.benchmark(inputs, num_runs) if benchmarking else engine.run(inputs)
            except (TypeError, ValueError, vc.EngineException) as e:
                return e

        numbers = all(is_row_like(batch[i]) for i in distinct_rows(batch))
        form = reader.byte()
        if form >= ARRAY_FORM and numbers and self.arrays:
            # Arrays must be taken exactly as the same values in lists.
            arrays = array_form(batch, form - ARRAY_FORM)
            result = call(arrays)
            assert same_outcome(result, call(as_lists(arrays))), (result, arrays)
            return

        result = call(batch)
        if isinstance(result, TypeError):
            assert not numbers, batch
            return
        if isinstance(result, ValueError):
            assert benchmarking and num_runs <= 0 and engine is not self.unloaded, result
            return
        if isinstance(result, vc.EngineException):
            text = str(result)
            if engine is self.unloaded:
                assert text == ("Engine Error: No model loaded for benchmarking" if benchmarking
                                else "Engine Error: No model loaded"), text
            else:
                assert batch, "an empty batch must not fail"
                assert engine is self.twice or any(len(r) != 10 for r in batch), text
            return

        assert numbers, "a wrong type was accepted"
        assert engine is not self.unloaded
        if benchmarking:
            assert num_runs > 0
            times = (result.mean_time_ms, result.std_time_ms, result.min_time_ms, result.max_time_ms)
            assert all(math.isfinite(t) and t >= 0 for t in times), times
            assert result.min_time_ms <= result.mean_time_ms + 1e-9 <= result.max_time_ms + 2e-9, times
            return
        assert engine is self.loaded or not batch
        assert all(len(r) == 10 for r in batch)
        check_probabilities(batch, result)
        if batch:
            # Each output row depends on its own input row only.
            i = reader.byte() % len(batch)
            assert float_bits(engine.run([batch[i]])) == float_bits(result[i : i + 1])
