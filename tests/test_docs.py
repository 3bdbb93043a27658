"""The API reference names every public name of the module, and only names that exist."""

import array
import ctypes
import os
import pathlib
import re
import subprocess
import sys

import pytest

import _vyn_core
import vynfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
API = ROOT / "docs" / "api.md"


def public_names():
    """Module attributes, and the attributes each of the module's classes defines itself."""
    names = set()
    for name in dir(_vyn_core):
        if name.startswith("_"):
            continue
        names.add(name)
        value = getattr(_vyn_core, name)
        if isinstance(value, type) and value.__name__ == name:
            names.update(f"{name}.{member}" for member in vars(value) if not member.startswith("_"))
    return names


def documented_names(text):
    """The name at the start of each code span in a heading or in the first cell of a table row:
    an entry of the reference, as opposed to a mention in passing."""
    names = set()
    for line in text.splitlines():
        if line.startswith("#"):
            entry = line
        elif line.startswith("|"):
            entry = line.split("|")[1]
        else:
            continue
        for span in re.findall(r"`([^`]+)`", entry):
            name = re.match(r"[A-Za-z_][\w.]*", span)
            if name and name.group() != "_vyn_core":
                names.add(name.group())
    return names


def resolves(name):
    value = _vyn_core
    for part in name.split("."):
        if not hasattr(value, part):
            return False
        value = getattr(value, part)
    return True


def test_reference_covers_every_public_name_and_invents_none():
    documented = documented_names(API.read_text(encoding="utf-8"))
    assert sorted(public_names() - documented) == [], "public names missing from docs/api.md"
    assert sorted(name for name in documented if not resolves(name)) == [], "docs/api.md names what does not exist"


def anchors(path):
    """The anchors of a Markdown file's headings, as a renderer makes them."""
    headings = re.findall(r"^#+ (.*)$", path.read_text(encoding="utf-8"), re.MULTILINE)
    return {re.sub(r"[^\w\- ]", "", h.lower()).replace(" ", "-") for h in headings}


def links(path):
    """(target file, anchor or None) of each relative link of a Markdown file."""
    found = re.findall(r"\]\(([^)#:]*)(?:#([^)]*))?\)", path.read_text(encoding="utf-8"))
    return [((path.parent / target).resolve() if target else path, anchor or None) for target, anchor in found]


@pytest.mark.parametrize("document", ["README.md", "docs/development.md", "docs/api.md"])
def test_links_reach_files_and_headings_that_exist(document):
    broken = [(str(target), anchor) for target, anchor in links(ROOT / document)
              if not target.exists() or anchor is not None and target.suffix == ".md" and anchor not in anchors(target)]
    assert broken == []


def test_readme_reaches_the_reference_and_each_contributor_section_in_one_click():
    linked = set(links(ROOT / "README.md"))
    assert (API, None) in linked
    development = ROOT / "docs" / "development.md"
    assert {(development, anchor) for anchor in anchors(development)} - linked == {(development, "developing-vyn-core")}


# ---------------------------------------------------------------------------------------------
# The README's errors table: each row's first text is what the module says.


def errors_table():
    """The first code span of each row of the README's errors table: what the user sees."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Errors explained\n", 1)[1].split("\n## ", 1)[0]
    rows = [line.split("|")[1] for line in section.splitlines() if line.startswith("| `")]
    return [re.search(r"`([^`]+)`", row).group(1) for row in rows]


def as_pattern(documented):
    """The documented text as a regular expression: placeholders in capitals and `...` stand for
    any text."""
    parts = re.split(r"(\.\.\.|\b(?:PATH|NAME|N|I|M)\b)", documented)
    return re.compile("".join(".*" if i % 2 else re.escape(part) for i, part in enumerate(parts)), re.DOTALL)


def seen(call):
    """The ways a reader may meet what `call` gives: a text, or an exception with or without its
    class name, or the class name alone."""
    try:
        return [call()]
    except Exception as e:  # noqa: BLE001 - the failure is the result
        return [str(e), f"{type(e).__name__}: {e}", type(e).__name__]


def loaded(path, times=1):
    engine = _vyn_core.Engine(_vyn_core.Device.CPU)
    for _ in range(times):
        engine.load_model(path)
    return engine


def error_cases(folder):
    """For each documented text, calls that make the module say it."""
    good = vynfile.write_model(folder / "good.vyn", '{"a": 1}', b"graph", b"weights")
    data = pathlib.Path(good).read_bytes()

    def file(name, contents):
        (folder / name).write_bytes(contents)
        return str(folder / name)

    (folder / "folder.vyn").mkdir()
    os.mkfifo(folder / "fifo.vyn")
    loader, row = _vyn_core.ModelLoader, [0.5] * 10
    return {
        "Engine Error: Invalid VYN file: PATH": [
            lambda: loaded(str(folder / "missing.vyn")),
            lambda: loaded(file("model.txt", data)),
        ],
        "Loader Error: Failed to read header": [
            lambda: loader.get_file_info(file("short.vyn", data[:95]))["error"],
            lambda: loader.get_file_info(str(folder / "folder.vyn"))["error"],
        ],
        "Engine Error: Failed to load model: Loader Error: Weights checksum mismatch": [
            lambda: loaded(file("bad.vyn", vynfile.build_model(weights=b"w", weights_checksum=1))),
        ],
        "Engine Error: Failed to load model: Loader Error: Failed to read weights": [
            lambda: loaded(file("cut.vyn", data[:-1])),
        ],
        "Engine Error: No model loaded": [
            lambda: _vyn_core.Engine(_vyn_core.Device.CPU).run([]),
            lambda: _vyn_core.Engine(_vyn_core.Device.CPU).run_into([], array.array("f")),
        ],
        "Engine Error: Input row I has N values; the model expects rows of 10 values": [
            lambda: loaded(good).run([row, row[:9]]),
        ],
        "Engine Error: Linear operator expects rows of 10 values, got shape [N, 3] with M values": [
            lambda: loaded(good, times=2).run([row]),
        ],
        "TypeError: NAME(): incompatible function arguments. ...": [
            lambda: loaded(pathlib.Path(good)),
            lambda: loaded(good).run(row),
            lambda: _vyn_core.compress_data(bytearray(b"x"), 0),
        ],
        "TypeError: __init__(): incompatible constructor arguments. ...": [
            lambda: _vyn_core.Engine(0),
            lambda: _vyn_core.Engine(None),
            lambda: _vyn_core.Engine(device=_vyn_core.Device.CPU),
        ],
        "TypeError: out must be a writable float32 buffer, ...": [
            lambda: loaded(good).run_into([row], [[0.0] * 3]),
            lambda: loaded(good).run_into([row], None),
        ],
        "ValueError: out has shape (5, 3); the batch of 4 rows needs (4, 3) or, flat, (12,)": [
            lambda: loaded(good).run_into([row] * 4, memoryview(bytearray(60)).cast("f", (5, 3))),
        ],
        "ValueError: num_runs must be at least 1": [lambda: loaded(good).benchmark([row], 0)],
        "RuntimeError: filesystem error: ...": [lambda: loader.get_file_info(str(folder / "fifo.vyn"))],
        "UnicodeDecodeError": [lambda: loader.inspect_model(file("latin1.vyn", vynfile.build_model(b'"caf\xe9"'))),
                               lambda: loader.get_file_info(undecodable_model(folder))],
        "NotImplementedError: multi-dimensional sub-views are not implemented": [
            lambda: loaded(good).run(memoryview(bytearray(80)).cast("d", (1, 10))),
            lambda: loaded(good).benchmark(memoryview(bytearray(80)).cast("d", (1, 10)), 1),
        ],
    }


def test_readme_errors_table_says_what_the_module_says(tmp_path):
    cases = error_cases(tmp_path)
    documented = errors_table()
    assert sorted(documented) == sorted(cases), "a row of the errors table without a check, or a check without a row"
    for text, calls in cases.items():
        for call in calls:
            outcomes = seen(call)
            assert any(as_pattern(text).fullmatch(outcome) for outcome in outcomes), (text, outcomes)


# Run in a child: as root, the file's mode alone would not stop a read. The child gives up the
# capabilities that let root read and search past file modes, and keeps everything else.
LOCKED_FILE_CHILD = """\
import sys
import _vyn_core as vyn

try:
    open(sys.argv[1], "rb")
except PermissionError:
    print(vyn.ModelLoader.validate_file(sys.argv[1]), vyn.ModelLoader.get_file_info(sys.argv[1])["error"])
else:
    print("readable")
"""
CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, PR_CAPBSET_DROP = 1, 2, 24


def give_up_permission_override():
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


def test_a_file_you_may_not_read_fails_its_header_as_the_readme_says(tmp_path):
    locked = vynfile.write_model(tmp_path / "locked.vyn", '{"a": 1}')
    os.chmod(locked, 0)
    try:
        done = subprocess.run(
            [sys.executable, "-c", LOCKED_FILE_CHILD, locked], capture_output=True, text=True,
            preexec_fn=give_up_permission_override if os.geteuid() == 0 else None,
        )
    except subprocess.SubprocessError as e:  # raised only when preexec_fn failed
        pytest.skip(f"root here cannot give up reading past file modes: {e}")
    assert done.returncode == 0, done.stderr
    if done.stdout == "readable\n":
        pytest.skip("the file stays readable to this user despite its mode")
    assert done.stdout == "False Loader Error: Failed to read header\n"
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert re.search(r"^\| `Loader Error: Failed to read header`.*you may not read it", readme, re.MULTILINE)


# ---------------------------------------------------------------------------------------------
# Exceptions of docs/api.md that come from the way arguments are converted, each with its call.


def reference_entry(heading):
    """The text of one entry of the reference, from its heading to the next."""
    text = API.read_text(encoding="utf-8")
    return text.split(f"\n{heading}\n", 1)[1].split("\n#", 1)[0]


def undecodable_model(folder):
    path = os.fsencode(folder) + b"/\xff.vyn"
    vynfile.write_model(path)
    return path


@pytest.mark.parametrize("heading, said, raised, call", [
    ("#### `ModelLoader.get_file_info(path)`", "Raises `UnicodeDecodeError` when `path` is `bytes` that are not UTF-8",
     UnicodeDecodeError, lambda folder: _vyn_core.ModelLoader.get_file_info(undecodable_model(folder))),
    ("#### `Engine.get_model_info()`", "Raises `UnicodeDecodeError` when that path, given as `bytes`, is not UTF-8",
     UnicodeDecodeError, lambda folder: loaded(undecodable_model(folder)).get_model_info()),
    ("What holds for every call:", "So is a `str` that UTF-8 cannot encode",
     TypeError, lambda folder: _vyn_core.ModelLoader.validate_file(os.fsdecode(undecodable_model(folder)))),
    ("#### `Engine.run(inputs)`", "Raises `NotImplementedError` `multi-dimensional sub-views are not implemented`",
     NotImplementedError, lambda folder: loaded(vynfile.write_model(folder / "m.vyn")).run(memoryview(
         bytearray(80)).cast("d", (1, 10)))),
])
def test_documented_exception_is_raised(tmp_path, heading, said, raised, call):
    assert said in " ".join(reference_entry(heading).split())
    with pytest.raises(Exception) as info:
        call(tmp_path)
    assert type(info.value) is raised


def test_a_folder_reports_an_empty_size_as_the_readme_says(tmp_path):
    assert _vyn_core.ModelLoader.get_file_info(str(tmp_path))["size_bytes"] == "0"
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert re.search(r"^\| `Loader Error: Failed to read header`.*a folder reports `size_bytes` 0", readme, re.MULTILINE)
