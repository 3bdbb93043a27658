"""The API reference names every public name of the module, and only names that exist."""

import pathlib
import re

import _vyn_core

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


def test_readme_links_resolve():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", readme)
    assert "docs/api.md" in targets
    assert [t for t in targets if not (ROOT / t).exists()] == []
