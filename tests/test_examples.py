"""The examples are what a new user runs first: they must keep working as the README says."""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import zlib

import pytest

import _vyn_core as vc
import vynfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = os.path.join(ROOT, "examples")
QUICKSTART = os.path.join(EXAMPLES, "quickstart.py")
VYNFILE = os.path.join(EXAMPLES, "vynfile.py")


def readme_block(section, language):
    """The first code block in `language` of the README's section titled `section`."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.search(rf"^```{language}\n(.*?)^```$", body, re.MULTILINE | re.DOTALL).group(1)


def run_vynfile(cwd, *args):
    return subprocess.run([sys.executable, VYNFILE, *args], cwd=cwd, capture_output=True, text=True)


def test_quickstart_runs_and_describes_the_engine():
    done = subprocess.run([sys.executable, QUICKSTART], capture_output=True, text=True, check=True)
    assert done.stderr == ""
    assert "valid file: True" in done.stdout
    assert "-> [0.333333, 0.333333, 0.333333]" in done.stdout
    assert "\nDevice: CPU\nOperators: 3\nThat model file was temporary and is gone" in done.stdout
    # The note is true: the file the description names no longer exists.
    model = re.search(r"^Model: (.*)$", done.stdout, re.MULTILINE).group(1)
    assert model.endswith("sample.vyn") and not os.path.exists(model)


# A wheel user has no vynfile.py: the tour starts with a snippet that needs only the standard
# library. tools/wheels/check-wheels runs it again where nothing but the wheel is installed.
def test_readme_snippet_writes_a_model_that_loads_with_every_section_checked(tmp_path):
    subprocess.run([sys.executable, "-I", "-c", readme_block("A short tour", "python")], cwd=tmp_path, check=True)
    path = str(tmp_path / "model.vyn")
    assert vc.ModelLoader.inspect_model(path)["metadata"] == '{"name": "demo"}'
    vc.Engine(vc.Device.CPU).load_model(path)

    # Each section carries its CRC-32: one flipped bit in any of them and the load fails.
    data = (tmp_path / "model.vyn").read_bytes()
    for i, name in enumerate(("Metadata", "Graph", "Weights")):
        offset, size = struct.unpack_from("<2Q", data, 16 + 16 * i)
        damaged = bytearray(data)
        damaged[offset + size - 1] ^= 1
        (tmp_path / "damaged.vyn").write_bytes(damaged)
        with pytest.raises(vc.EngineException, match=f"{name} checksum mismatch"):
            vc.Engine(vc.Device.CPU).load_model(str(tmp_path / "damaged.vyn"))


def test_readme_vynfile_command_line_runs_as_written(tmp_path):
    # As from the top of a checkout, with `python` the interpreter running the tests.
    (tmp_path / "examples").symlink_to(EXAMPLES)
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "python").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (tmp_path / "bin" / "python").chmod(0o755)
    env = dict(os.environ, PATH=f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
    printed, shown = [], []
    for line in readme_block("Making a model file", "console").splitlines():
        if line.startswith("$ "):
            done = subprocess.run(line[2:], shell=True, cwd=tmp_path, env=env, capture_output=True, text=True)
            assert done.returncode == 0 and done.stderr == "", (line, done.stderr)
            printed += done.stdout.splitlines()
        else:
            shown.append(line)
    assert printed == shown
    vc.Engine(vc.Device.CPU).load_model(str(tmp_path / "model.vyn"))

    # Run at the top of a checkout, they leave nothing that git would offer to add.
    written = sorted(p.name for p in tmp_path.iterdir() if p.name not in ("examples", "bin"))
    if shutil.which("git") and (ROOT / ".git").exists():
        ignored = subprocess.run(["git", "check-ignore", *written], cwd=ROOT, capture_output=True, text=True,
                                 env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
        assert ignored.stdout.split() == written


def test_vynfile_without_options_writes_a_file_that_validates(tmp_path):
    done = run_vynfile(tmp_path, "x.vyn")
    assert done.returncode == 0, done.stderr
    assert vc.ModelLoader.validate_file(str(tmp_path / "x.vyn"))
    assert done.stdout.startswith("wrote x.vyn: 96 bytes")


def test_vynfile_stores_each_section_where_and_as_the_header_says(tmp_path):
    sections = {
        "metadata": '{"name": "demo", "labels": ["a", "b"], "note": "caf\u00e9"}'.encode(),
        "graph": b"\x00graph\xff",
        "weights": bytes(range(256)) * 16 + b"!",
    }
    (tmp_path / "graph.bin").write_bytes(sections["graph"])
    (tmp_path / "weights.bin").write_bytes(sections["weights"])
    done = run_vynfile(tmp_path, "m.vyn", "--metadata", sections["metadata"].decode(),
                       "--graph", "graph.bin", "--weights", "weights.bin")
    assert done.returncode == 0, done.stderr

    # Read back byte by byte: offsets and sizes at 16, stored CRC-32s at 80.
    data = (tmp_path / "m.vyn").read_bytes()
    placement = struct.unpack_from("<6Q", data, 16)
    checksums = struct.unpack_from("<3I", data, 80)
    for i, (name, body) in enumerate(sections.items()):
        offset, size = placement[2 * i], placement[2 * i + 1]
        assert data[offset:offset + size] == body, name
        assert checksums[i] == zlib.crc32(body), name
        assert f"{name:<8}  {size} bytes at offset {offset}, CRC-32 {zlib.crc32(body):#010x}" in done.stdout

    path = str(tmp_path / "m.vyn")
    assert vc.ModelLoader.inspect_model(path)["metadata"] == sections["metadata"].decode()
    vc.Engine(vc.Device.CPU).load_model(path)


# The writer refuses the same from Python (ValueError) as on its command line, with the same text.
@pytest.mark.parametrize(
    "name, metadata, message",
    [
        ("m.VYN", None, "m.VYN: the name must end in .vyn (lower case); the runtime opens no other"),
        ("m.vyn.bak", '{"a": 1}', "m.vyn.bak: the name must end in .vyn (lower case); the runtime opens no other"),
        ("m.vyn", "{'name': 1}", "metadata must be JSON text in UTF-8: Expecting property name enclosed in double "
                                 "quotes: line 1 column 2 (char 1)"),
        ("m.vyn", "", "metadata must be JSON text in UTF-8: Expecting value: line 1 column 1 (char 0)"),
        ("m.vyn", "{} x", "metadata must be JSON text in UTF-8: Extra data: line 1 column 4 (char 3)"),
        ("m.vyn", "NaN", "metadata must be JSON text in UTF-8: NaN is not JSON"),
        ("m.vyn", '{"a": [-Infinity]}', "metadata must be JSON text in UTF-8: -Infinity is not JSON"),
        ("m.vyn", "Infinity", "metadata must be JSON text in UTF-8: Infinity is not JSON"),
    ],
)
def test_vynfile_refuses_the_same_from_python_and_its_command_line(tmp_path, monkeypatch, capsys, name, metadata, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as refused:
        vynfile.write_model(name, metadata, weights=b"w")
    assert str(refused.value) == message
    with pytest.raises(SystemExit) as stop:
        vynfile.main([name] + ([] if metadata is None else ["--metadata", metadata]))
    assert stop.value.code == 2
    assert capsys.readouterr().err.endswith(f"vynfile.py: error: {message}\n")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("metadata", [b"\xff{}", '{"k": 1}'.encode("utf-16"), '{"k": "\ud800"}'])
def test_vynfile_refuses_metadata_that_is_not_utf8(tmp_path, metadata):
    with pytest.raises(ValueError, match="^metadata must be JSON text in UTF-8: "):
        vynfile.write_model(tmp_path / "m.vyn", metadata)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("metadata", [{"name": "demo"}, ["a"], 1, memoryview(b"{}")], ids=lambda v: type(v).__name__)
def test_vynfile_refuses_metadata_that_is_not_text_with_valueerror(tmp_path, metadata):
    with pytest.raises(ValueError) as refused:
        vynfile.write_model(tmp_path / "m.vyn", metadata)
    assert str(refused.value) == (
        f"metadata must be JSON text in UTF-8: got {type(metadata).__name__}, not str or bytes")
    assert list(tmp_path.iterdir()) == []


def test_vynfile_stores_str_metadata_as_utf8(tmp_path):
    text = '{"note": "caf\u00e9 \u2603"}'
    path = vynfile.write_model(tmp_path / "m.vyn", text)
    assert (tmp_path / "m.vyn").read_bytes()[96:] == text.encode("utf-8")
    assert vc.ModelLoader.inspect_model(path)["metadata"] == text


# The path comes back as str, whatever form it was given in.
@pytest.mark.parametrize("given", ["m.vyn", b"m.vyn", pathlib.Path("m.vyn")], ids=lambda v: type(v).__name__)
def test_vynfile_write_model_returns_the_path_as_str(tmp_path, monkeypatch, given):
    monkeypatch.chdir(tmp_path)
    assert vynfile.write_model(given, "{}") == "m.vyn"


@pytest.mark.parametrize(
    "args, message",
    [
        (["m.vyn", "--graph", "missing.bin"], "--graph missing.bin: No such file"),
        (["m.vyn", "--weights", "."], "--weights .: Is a directory"),
    ],
)
def test_vynfile_refuses_bad_arguments_and_writes_nothing(tmp_path, monkeypatch, capsys, args, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as stop:
        vynfile.main(args)
    assert stop.value.code == 2
    assert message in capsys.readouterr().err
    assert list(tmp_path.iterdir()) == []


def test_vynfile_reports_a_file_it_cannot_write(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "taken.vyn").mkdir()
    with pytest.raises(SystemExit) as stop:
        vynfile.main(["taken.vyn"])
    assert stop.value.code == 1
    assert "cannot write taken.vyn" in capsys.readouterr().err
