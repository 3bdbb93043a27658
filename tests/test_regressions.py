"""Inputs that once hung or crashed the module, each the smallest that showed it."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
import vynfile
from pace import slowed


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_fifo_named_like_a_model_is_refused_without_blocking(tmp_path):
    # Opening a FIFO for reading waits for a writer, and the module holds the interpreter lock
    # meanwhile, so the whole process froze. A child process keeps a relapse from hanging pytest.
    fifo = tmp_path / "pipe.vyn"
    os.mkfifo(fifo)
    script = textwrap.dedent(
        """
        import sys
        import _vyn_core as vc
        path = sys.argv[1]
        assert vc.ModelLoader.validate_file(path) is False
        assert vc.ModelLoader.inspect_model(path) == {"error": "Invalid VYN file"}
        try:
            vc.Engine(vc.Device.CPU).load_model(path)
        except vc.EngineException as e:
            assert str(e) == "Engine Error: Invalid VYN file: " + path
        else:
            raise AssertionError("a FIFO loaded as a model")
        """
    )
    subprocess.run([sys.executable, "-c", script, str(fifo)], check=True, timeout=slowed(60))


# Swaps a symbolic link among its targets until killed, or for argv[1] seconds at most.
FLIP_LINK = textwrap.dedent(
    """
    import os, sys, time
    link, targets = sys.argv[2], sys.argv[3:]
    deadline = time.monotonic() + float(sys.argv[1])
    i = 0
    while time.monotonic() < deadline:
        os.symlink(targets[i % len(targets)], link + ".next")
        os.replace(link + ".next", link)
        i += 1
    """
)

# Every operation that opens a model file, on the swapping link; prints the outcomes seen.
OPEN_SWAPPING_LINK = textwrap.dedent(
    """
    import json, sys
    import _vyn_core as vc
    link, rounds = sys.argv[1], int(sys.argv[2])
    seen = set()
    for _ in range(rounds):
        try:
            vc.Engine(vc.Device.CPU).load_model(link)
            seen.add("loaded")
        except vc.EngineException as e:
            seen.add(str(e))
        seen.add(f"valid {vc.ModelLoader.validate_file(link)}")
        seen.add("inspect " + vc.ModelLoader.inspect_model(link).get("error", "described"))
        try:
            seen.add("info " + vc.ModelLoader.get_file_info(link).get("error", "described"))
        except RuntimeError:  # the size query on a FIFO
            seen.add("info size query failed")
    json.dump(sorted(seen), sys.stdout)
    """
)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_model_name_swapped_between_check_and_open(tmp_path):
    # The regular-file check and the open were two steps on one name: a link flipped to a FIFO
    # between them blocked the open forever, and one flipped to a directory read as a short file.
    good = vynfile.write_model(tmp_path / "good.vyn", metadata=b"{}", weights=b"w" * 64)
    fifo, folder, link = tmp_path / "pipe.vyn", tmp_path / "folder.vyn", tmp_path / "model.vyn"
    os.mkfifo(fifo)
    folder.mkdir()
    link.symlink_to(good)
    flipper = subprocess.Popen([sys.executable, "-c", FLIP_LINK, str(slowed(120)), str(link), good, str(fifo), good, str(folder)])
    try:
        done = subprocess.run([sys.executable, "-c", OPEN_SWAPPING_LINK, str(link), "3000"],
                              capture_output=True, text=True, timeout=slowed(60))
    finally:
        flipper.kill()
        flipper.wait()
    assert done.returncode == 0, done.stderr
    engine_error = "Engine Error: "
    documented = {
        "loaded", f"{engine_error}Invalid VYN file: {link}",
        f"{engine_error}Failed to load model: Loader Error: Cannot open file: {link}",
        "valid True", "valid False",
        "inspect described", "inspect Invalid VYN file", "inspect Loader Error: Failed to read header",
        "info described", "info Loader Error: Failed to read header", "info size query failed",
    }
    seen = set(json.loads(done.stdout))
    assert seen <= documented
    assert {"loaded", f"{engine_error}Invalid VYN file: {link}"} <= seen  # the link did swap meanwhile


# A benchmark that would run for hours, interrupted from outside; prints when the interrupt arrived.
INTERRUPTED_BENCHMARK = textwrap.dedent(
    """
    import signal, sys, time
    import _vyn_core as vc
    signal.signal(signal.SIGINT, signal.default_int_handler)  # whatever the parent ignores
    engine = vc.Engine(vc.Device.CPU)
    engine.load_model(sys.argv[1])
    batch = [[0.5 * k for k in range(10)]] * 1024
    expected = engine.run(batch)
    print("started", flush=True)
    try:
        engine.benchmark(batch, 10**7)  # room for the samples is reserved first: 80 MB, not more
    except KeyboardInterrupt:
        print(time.process_time(), flush=True)
    assert engine.run(batch) == expected
    assert engine.benchmark(batch, 3).min_time_ms >= 0.0
    """
)


def test_ctrl_c_stops_a_long_benchmark(model_path, interrupted_child):
    # The interpreter runs its signal handlers only between calls, so Ctrl-C waited for the
    # benchmark to end, hours later.
    out, sent = interrupted_child(INTERRUPTED_BENCHMARK, model_path, after=0.5, timeout=10)
    assert float(out) - sent < slowed(1.0)
