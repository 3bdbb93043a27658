"""Inputs that once hung or crashed the module, each the smallest that showed it."""

import os
import subprocess
import sys
import textwrap

import pytest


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
    subprocess.run([sys.executable, "-c", script, str(fifo)], check=True, timeout=60)
