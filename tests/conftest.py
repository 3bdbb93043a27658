import collections
import collections.abc
import glob
import importlib.util
import os
import re
import signal
import subprocess
import sys
import time
import types
import zlib

import pytest

import _vyn_core as vc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The model-file writer lives with the examples so that the quick start can use it too.
sys.path.insert(0, os.path.join(ROOT, "examples"))

import pace  # noqa: E402
import vynfile  # noqa: E402

# The sanitizer run's child processes inherit its preload and options. Their exit-time leak check
# is left to the test process, which runs the same code: LeakSanitizer's tracer now and then dies of
# a segmentation fault at a process's exit, and in a child that fails the test although nothing
# leaked (tools/sanitizer_step.py retries a whole step for the same fault in the test process).
if "asan" in os.environ.get("LD_PRELOAD", ""):
    os.environ["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"


@pytest.fixture
def model_path(tmp_path):
    """A small valid model with all three sections checksummed."""
    return vynfile.write_model(
        tmp_path / "model.vyn", metadata=b'{"name": "tiny"}', graph=b"graph-bytes", weights=bytes(range(256))
    )


@pytest.fixture(scope="session")
def built_program():
    """Finds a native program built beside the module: its newest copy, or None.

    The sanitizer run points VYN_BUILD_DIR at its own build tree, so that its checked programs
    are the ones run.
    """
    build_dir = os.environ.get("VYN_BUILD_DIR", "build")

    def find(name):
        found = glob.glob(os.path.join(ROOT, build_dir, "*", name))
        return max(found, key=os.path.getmtime) if found else None

    return find


@pytest.fixture
def address_space_limit():
    """For tests whose child process sets RLIMIT_AS below what it reads of /proc/self/status: skips
    where such a limit does not work."""
    if not sys.platform.startswith("linux"):
        pytest.skip("reads /proc/self/status")
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("AddressSanitizer maps terabytes of shadow memory, and its allocator hangs when the address "
                    "space runs out")
    if os.environ.get("VYN_EMULATOR") == "qemu-user":
        pytest.skip("qemu-user does not enforce RLIMIT_AS, so the address space never runs out")


@pytest.fixture
def sparse_model(tmp_path):
    """make(name, size, checksums) writes a model whose sections all lie on the same `size` zero
    bytes after the header, which the file system stores as a hole, taking no disk: one section per
    key of `checksums`, stored with its value as checksum, or with the CRC-32 of the bytes for None.
    The files go when the test ends."""
    made = []

    def make(name, size, checksums):
        fields = {}
        for section, checksum in checksums.items():
            if checksum is None:
                checksum, zeros = 0, bytes(1 << 20)
                for start in range(0, size, len(zeros)):
                    checksum = zlib.crc32(zeros[:size - start], checksum)
            fields.update({f"{section}_offset": vynfile.HEADER_SIZE, f"{section}_size": size,
                           f"{section}_checksum": checksum})
        path = tmp_path / name
        made.append(path)
        with open(path, "wb") as f:
            f.write(vynfile.pack_header(**fields))
            f.truncate(vynfile.HEADER_SIZE + size)
        return str(path)

    yield make
    for path in made:
        path.unlink(missing_ok=True)


@pytest.fixture(scope="session")
def interrupted_child():
    """Runs a Python script in a child process and sends it SIGINT `after` seconds past the line
    "started" that it prints; returns the rest of its output and the processor time the child had
    spent when the signal was sent (what its time.process_time() told then). The child has to exit
    cleanly, within `timeout` seconds as long as the emulator needs."""

    def run(script, *args, after, timeout):
        child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline() == "started\n"
            time.sleep(after)
            sent = pace.cpu_seconds(child.pid)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=pace.slowed(timeout))
        finally:
            child.kill()
            child.wait()
        assert child.returncode == 0, err
        return out, sent

    return run


@pytest.fixture
def engine(model_path):
    """A CPU engine with the small model loaded."""
    engine = vc.Engine(vc.Device.CPU)
    engine.load_model(model_path)
    return engine


PROBE_BATCH = [[0.1 * k for k in range(10)], [-1.0] * 10, [5.0, -5.0] * 5]


@pytest.fixture(scope="session")
def engine_state():
    """What a caller can see of an engine: the loaded flag, the description, and a run's result
    or its refusal."""

    def state(engine):
        try:
            run = engine.run(PROBE_BATCH)
        except vc.EngineException as e:
            run = str(e)
        return engine.is_model_loaded(), engine.get_model_info(), run

    return state


@pytest.fixture(scope="session")
def load_error():
    """Loads a path into a new engine: None on success, else the EngineException text. Either way
    the engine's loaded flag has to agree."""

    def load(path):
        engine = vc.Engine(vc.Device.CPU)
        try:
            engine.load_model(path)
        except vc.EngineException as e:
            assert not engine.is_model_loaded()
            return str(e)
        assert engine.is_model_loaded()
        return None

    return load

def outcome(call):
    """What a caller sees: the result's text, or the exception class and message."""
    try:
        result = call()
    except Exception as e:  # noqa: BLE001 - every failure is part of the comparison
        # Messages quote the arguments: object addresses differ between two builds of a batch, and
        # an ndarray subclass shows its name, which also shifts the lines of the array's text.
        text = re.sub(r"0x[0-9a-f]+", "0x?", re.sub(r"\b\w+Array\(", "array(", str(e)))
        return type(e), re.sub(r"\s+", " ", text)
    return "ok", repr(result) if isinstance(result, list) else type(result).__name__


@pytest.fixture(scope="session")
def batch_probe():
    """The test-only extension built beside the module (tests/native/batch_probe.cpp). Its
    converted(batch) converts as Engine.run does, its generic(batch) through the binding library's
    generic std::vector<std::vector<float>> conversion; each gives (float32 bytes, row lengths).
    Built with the module, so its absence is a failure."""
    build_dir = os.environ.get("VYN_BUILD_DIR", "build")
    found = glob.glob(os.path.join(ROOT, build_dir, "*", "_vyn_batch_probe.*"))
    assert found, "_vyn_batch_probe is missing from the build tree"
    spec = importlib.util.spec_from_file_location("_vyn_batch_probe", max(found, key=os.path.getmtime))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def converted_outcome(convert, batch):
    """(float32 bytes, row lengths), or the class of the exception the conversion raised."""
    try:
        return convert(batch)
    except Exception as e:  # noqa: BLE001 - every failure is part of the comparison
        return type(e)


def is_plain_iterator(obj):
    """An iterator that the generic conversion refuses: anything but a generator, map or zip."""
    return isinstance(obj, collections.abc.Iterator) and not isinstance(obj, (types.GeneratorType, map, zip))


def as_generic_takes(batch):
    """The same batch with every plain iterator in it, the batch or a row, read through a generator,
    which the generic conversion takes and reads as the module reads any iterator."""

    def row(r):
        return (v for v in r) if is_plain_iterator(r) else r

    if is_plain_iterator(batch):
        return (row(r) for r in batch)
    if isinstance(batch, (types.GeneratorType, map, zip)):
        return (row(r) for r in batch)
    if isinstance(batch, (list, tuple, collections.deque, collections.abc.Sequence)) and not isinstance(
            batch, (str, bytes, bytearray, memoryview)) and any(is_plain_iterator(r) for r in batch):
        return [row(r) for r in batch]
    return batch


@pytest.fixture(scope="session")
def converts_as_generic(batch_probe):
    """check(make) asserts that the module's conversion makes of make()'s batch what the generic
    conversion makes of another make(), its plain iterators read through generators: the same
    values bit for bit in rows of the same lengths, or a refusal of the same class. Returns the
    module's outcome."""

    def check(make):
        ours = converted_outcome(batch_probe.converted, make())
        assert ours == converted_outcome(batch_probe.generic, as_generic_takes(make()))
        return ours

    return check


@pytest.fixture
def conversions_agree(engine, converts_as_generic):
    """check(method, make, direct, standard) calls `method` ("run" or "benchmark") with the batch
    that make(*direct) builds and with the one make(*standard) builds, from exact types and from
    subclasses or other kinds, asserts that a caller sees the same, and that each is converted as
    the library's generic conversion converts it; returns what a caller sees."""

    def check(method, make, direct, standard):
        args = () if method == "run" else (1,)
        fast = outcome(lambda: getattr(engine, method)(make(*direct), *args))
        plain = outcome(lambda: getattr(engine, method)(make(*standard), *args))
        assert fast == plain
        for forms in (direct, standard):
            converts_as_generic(lambda: make(*forms))
        return fast

    return check
