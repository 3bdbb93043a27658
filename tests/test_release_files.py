"""The release files: where their time comes from, the comparison that tells two builds apart, and
the bill of materials that each wheel carries."""

import datetime
import importlib.metadata
import gzip
import io
import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tomllib
import zipfile

import pytest

import _vyn_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
WHEELS = ROOT / "tools" / "wheels"


# --- source-date-epoch -----------------------------------------------------------------------

# git is run without the sanitizer runtime that the checked build preloads into every process: its
# leak check fails git, which was never meant to run under it.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def git(*args, cwd, date=None):
    env = dict(TOOL_ENV, GIT_AUTHOR_NAME="a", GIT_AUTHOR_EMAIL="a@example.com",
               GIT_COMMITTER_NAME="a", GIT_COMMITTER_EMAIL="a@example.com")
    if date is not None:
        env.update(GIT_AUTHOR_DATE=f"@{date} +0000", GIT_COMMITTER_DATE=f"@{date} +0000")
    subprocess.run(["git", *args], cwd=cwd, env=env, check=True, capture_output=True)


def source_date_epoch(folder):
    return subprocess.run([WHEELS / "source-date-epoch", folder], capture_output=True, text=True, env=TOOL_ENV)


def unpacked_sdist(folder, mtime):
    folder.mkdir()
    (folder / "PKG-INFO").write_text("Metadata-Version: 2.2\n")
    os.utime(folder / "PKG-INFO", (mtime, mtime))
    return folder


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_source_time_is_the_commits_else_the_unpacked_sdists(tmp_path):
    checkout = tmp_path / "checkout"
    checkout.mkdir()
    git("init", "-q", cwd=checkout)
    (checkout / "a").write_text("a")
    git("add", "a", cwd=checkout)
    git("commit", "-q", "-m", "first", cwd=checkout, date=1_600_000_000)
    (checkout / "a").write_text("b")
    git("commit", "-q", "-am", "second", cwd=checkout, date=1_700_000_000)
    assert source_date_epoch(checkout).stdout == "1700000000\n"

    # An sdist unpacked inside somebody else's checkout takes the time of its own files.
    assert source_date_epoch(unpacked_sdist(checkout / "vyn_core-2.0.2", 1_650_000_000)).stdout == "1650000000\n"
    assert source_date_epoch(unpacked_sdist(tmp_path / "elsewhere", 1_660_000_000)).stdout == "1660000000\n"

    (tmp_path / "neither").mkdir()
    done = source_date_epoch(tmp_path / "neither")
    assert done.returncode == 1 and "neither a git checkout nor an unpacked sdist" in done.stderr


# --- compare-dists ---------------------------------------------------------------------------

MODULE = "_vyn_core.cpython-311-x86_64-linux-gnu.so"
TIME = (2026, 12, 17, 9, 6, 32)


def write_wheel(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in members.items():
            info = zipfile.ZipInfo(name, TIME)
            info.external_attr = 0o644 << 16
            wheel.writestr(info, data)


def write_sdist(path, members, mtime=1_797_498_393):
    # The gzip header's time too, which "w:gz" would take from the clock.
    with gzip.GzipFile(path, "wb", mtime=mtime) as packed, tarfile.open(fileobj=packed, mode="w") as sdist:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), mtime, 0o644
            sdist.addfile(info, io.BytesIO(data))


@pytest.fixture
def two_builds(tmp_path):
    """Two folders of release files, equal to the byte: an sdist, a wheel holding the module built
    here (a real shared object), and SHA256SUMS."""
    module = pathlib.Path(_vyn_core.__file__).read_bytes()
    folders = []
    for name in ("first", "second"):
        folder = tmp_path / name
        folder.mkdir()
        write_sdist(folder / "vyn_core-2.0.2.tar.gz", {"vyn_core-2.0.2/PKG-INFO": b"Name: vyn-core\n"})
        write_wheel(folder / "vyn_core-2.0.2-cp311-cp311-manylinux_2_17_x86_64.whl",
                    {MODULE: module, "vyn_core-2.0.2.dist-info/RECORD": b"record\n"})
        (folder / "SHA256SUMS").write_text("sums\n")
        folders.append(folder)
    return folders


def compare(first, second):
    return subprocess.run([sys.executable, WHEELS / "compare-dists", first, second],
                          capture_output=True, text=True)


def test_identical_builds_compare_equal(two_builds):
    done = compare(*two_builds)
    assert done.returncode == 0, done.stdout
    assert done.stdout.count(": the same") == 3


def test_one_byte_in_the_module_is_named_with_its_section(two_builds):
    # The messages of the module are constant text, which the linker puts in .rodata.
    first, second = two_builds
    module = bytearray(pathlib.Path(_vyn_core.__file__).read_bytes())
    at = module.index(b"Loader Error: ")
    module[at] ^= 0x20
    wheel = "vyn_core-2.0.2-cp311-cp311-manylinux_2_17_x86_64.whl"
    write_wheel(second / wheel, {MODULE: bytes(module), "vyn_core-2.0.2.dist-info/RECORD": b"record\n"})
    done = compare(first, second)
    assert done.returncode == 1
    assert f"{wheel} differs:\n  {MODULE}: content; ELF sections .rodata\n" in done.stdout
    assert "RECORD" not in done.stdout


def test_one_byte_changed_in_a_wheel_file_names_the_damaged_member(two_builds):
    first, second = two_builds
    wheel = second / "vyn_core-2.0.2-cp311-cp311-manylinux_2_17_x86_64.whl"
    with zipfile.ZipFile(wheel) as archive:
        info = archive.getinfo(MODULE)
    data = bytearray(wheel.read_bytes())
    data[info.header_offset + 30 + len(MODULE) + 100] ^= 1  # inside the module's compressed bytes
    wheel.write_bytes(data)
    done = compare(first, second)
    assert done.returncode == 1
    assert f"{MODULE}: second: cannot be read" in done.stdout


@pytest.mark.parametrize("change, expected", [
    ("time", "vyn_core-2.0.2/PKG-INFO: time 1797498393 and 1797498394"),
    ("member", "vyn_core-2.0.2/setup.cfg: only in the second"),
    ("content", "vyn_core-2.0.2/PKG-INFO: content (15 and 15 bytes)"),
])
def test_sdist_differences_name_the_member(two_builds, change, expected):
    first, second = two_builds
    members = {"vyn_core-2.0.2/PKG-INFO": b"Name: vyn-core\n"}
    mtime = 1_797_498_393
    if change == "time":
        mtime += 1
    elif change == "member":
        members["vyn_core-2.0.2/setup.cfg"] = b""
    else:
        members["vyn_core-2.0.2/PKG-INFO"] = b"Name: vyn-cord\n"
    write_sdist(second / "vyn_core-2.0.2.tar.gz", members, mtime)
    done = compare(first, second)
    assert done.returncode == 1
    assert f"vyn_core-2.0.2.tar.gz differs:\n  {expected}\n" in done.stdout


# The extra fields that zip tools add: an extended timestamp (modified, accessed) and a Unix owner.
TIMESTAMP = struct.pack("<HHBii", 0x5455, 9, 3, 1_797_498_393, 1_797_498_400)
OWNER = struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 1000, 4, 100)


@pytest.mark.parametrize("first_extra, second_extra, expected", [
    (b"", TIMESTAMP, "extra none and extended timestamp, modified 1797498393 (2026-12-17 09:06:33 UTC), "
                     "accessed 1797498400 (2026-12-17 09:06:40 UTC)"),
    (OWNER, struct.pack("<HHBBIBI", 0x7875, 11, 1, 4, 0, 4, 0), "extra Unix owner uid 1000 gid 100 and Unix owner uid 0 gid 0"),
    (b"", struct.pack("<HH", 0xCAFE, 2) + b"\x01\x02", "extra none and field 0xcafe of 2 bytes 0102"),
])
def test_zip_extra_fields_are_named_in_words(tmp_path, first_extra, second_extra, expected):
    for name, extra in (("first", first_extra), ("second", second_extra)):
        (tmp_path / name).mkdir()
        with zipfile.ZipFile(tmp_path / name / "w.whl", "w") as wheel:
            info = zipfile.ZipInfo("a.txt", TIME)
            info.extra = extra
            wheel.writestr(info, b"a")
    done = compare(tmp_path / "first", tmp_path / "second")
    assert done.returncode == 1
    assert f"w.whl differs:\n  a.txt: {expected}\n" in done.stdout


def test_a_missing_file_and_a_changed_checksum_list_fail(two_builds):
    first, second = two_builds
    (second / "vyn_core-2.0.2.tar.gz").unlink()
    (second / "SHA256SUMS").write_text("other\n")
    done = compare(first, second)
    assert done.returncode == 1
    assert f"vyn_core-2.0.2.tar.gz: only in {first}\n" in done.stdout
    assert "SHA256SUMS differs:" in done.stdout


# --- the bill of materials of an installed release wheel ----------------------------------------

def installed_sbom():
    dist = importlib.metadata.distribution("vyn-core")
    found = [f for f in dist.files or () if f.parent.name == "sboms" and f.parent.parent.name.endswith(".dist-info")]
    if not found:
        pytest.skip("the module was not installed from a release wheel (make wheel-check runs this)")
    (sbom,) = found
    return dist, json.loads(sbom.read_text(encoding="utf-8"))


def test_the_wheels_bill_of_materials_names_what_the_build_used():
    dist, sbom = installed_sbom()
    assert sbom["bomFormat"] == "CycloneDX"
    module = sbom["metadata"]["component"]
    assert (module["name"], module["version"]) == (dist.metadata["Name"], _vyn_core.get_version())
    assert module["licenses"] == [{"license": {"name": dist.metadata["License"]}}]

    components = {c["name"]: c for c in sbom["components"]}
    pinned = dict(r.split("==") for r in tomllib.loads((ROOT / "pyproject.toml").read_text())
                  ["dependency-groups"]["build"] if "==" in r)
    assert components["pybind11"]["version"] == pinned["pybind11"]
    # zig's libc++, libc++abi and libunwind come from the LLVM release of its clang, which compiled
    # the module and reports its version as major * 10000 + minor * 100 + patch.
    number = int(re.fullmatch(r"Clang (\d+)", _vyn_core.get_build_info()["compiler"]).group(1))
    llvm = f"{number // 10000}.{number // 100 % 100}.{number % 100}"
    for name in ("libc++", "libc++abi", "libunwind"):
        assert components[name]["version"] == llvm
        assert components[name]["licenses"] == [{"expression": "Apache-2.0 WITH LLVM-exception"}]
    # The C library is the system's: the oldest one that the wheel's tags allow.
    tags = re.findall(r"^Tag: .*manylinux_(\d+)_(\d+)_", dist.read_text("WHEEL"), re.MULTILINE)
    assert {f"vers:generic/>={major}.{minor}" for major, minor in tags} == {components["glibc"]["versionRange"]}
    assert components["glibc"]["isExternal"] is True


def test_the_bill_of_materials_and_the_build_date_are_the_commits_time():
    _, sbom = installed_sbom()
    stated = datetime.datetime.strptime(sbom["metadata"]["timestamp"], "%Y-%m-%dT%H:%M:%SZ")
    assert datetime.datetime.strptime(_vyn_core.BUILD_DATE, "%b %d %Y %H:%M:%S") == stated


def test_the_cxx_runtime_it_lists_is_inside_the_module():
    installed_sbom()
    listing = subprocess.run(["readelf", "-d", _vyn_core.__file__], capture_output=True, text=True, check=True)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", listing.stdout)
    assert needed and not [n for n in needed if re.match(r"lib(c\+\+|stdc\+\+|unwind|gcc_s)", n)], needed
