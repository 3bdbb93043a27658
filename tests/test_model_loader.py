"""ModelLoader and model loading against model files written byte by byte."""

import os
import pathlib
import random
import resource
import zlib

import pytest

import _vyn_core as vc
import vynfile

Loader = vc.ModelLoader
SECTIONS = ("metadata", "graph", "weights")
META, GRAPH, WEIGHTS = b'{"name": "tiny"}', b"graph-bytes", bytes(range(256))
HOSTILE_SIZE = 1 << 30  # allocatable, so a reader that trusts the header would visibly grow


def write(directory, data, name="model.vyn"):
    path = directory / name
    path.write_bytes(data)
    return str(path)


def assert_items(actual, expected):
    """Same entries in the same order: the results are ordered by key."""
    assert list(actual.items()) == list(expected.items())


def described(path, data, **changes):
    """get_file_info of a readable header, for a file holding `data`."""
    fields = vynfile.unpack_header(data)
    info = {
        "feature_flags": str(fields["feature_flags"]),
        "format": "VYN",
        "graph_size": str(fields["graph_size"]),
        "metadata_size": str(fields["metadata_size"]),
        "path": path,
        "size_bytes": str(len(data)),
        "version": str(fields["version"]),
        "weights_size": str(fields["weights_size"]),
    }
    info.update(changes)
    return dict(sorted(info.items()))


def metadata_text(data):
    """The metadata section of `data` as the reader should hand it on."""
    fields = vynfile.unpack_header(data)
    start, size = fields["metadata_offset"], fields["metadata_size"]
    return data[start:start + size].decode() if size else "{}"


def inspected(data, features="None"):
    fields = vynfile.unpack_header(data)
    return {
        "features": features,
        "format_version": str(fields["version"]),
        "graph_size": str(fields["graph_size"]),
        "metadata": metadata_text(data),
        "operators": "Linear, ReLU, Softmax",
        "weights_size": str(fields["weights_size"]),
    }


GOOD = vynfile.build_model(META, GRAPH, WEIGHTS)


# --- header -------------------------------------------------------------------------------------

def with_bytes(data, at, new):
    return data[:at] + new + data[at + len(new):]


HEADER_CASES = [
    # (id, file bytes, get_file_info error or None when the header is accepted)
    ("empty", b"", "Failed to read header"),
    ("12 bytes", GOOD[:12], "Failed to read header"),
    ("95 bytes", GOOD[:95], "Failed to read header"),
    ("95 bytes, bad magic", b"XXXX" + GOOD[4:95], "Failed to read header"),
    *[(f"magic byte {i}", with_bytes(GOOD, i, bytes([GOOD[i] ^ 0x20])), "Invalid magic number") for i in range(4)],
    ("lower-case magic", with_bytes(GOOD, 0, b"vyn\x00"), "Invalid magic number"),
    ("bad magic and version", with_bytes(GOOD, 0, b"VYX\x00\x00\x00\x00\x00"), "Invalid magic number"),
    *[
        (f"version {v}", vynfile.build_model(META, GRAPH, WEIGHTS, version=v), f"Unsupported version: {v}")
        for v in (0, 3, 0xFFFFFFFF)
    ],
    ("version 1", GOOD, None),
    ("version 2", vynfile.build_model(META, GRAPH, WEIGHTS, version=2), None),
    ("bare 96-byte header", vynfile.pack_header(), None),
    ("reserved bytes set", vynfile.pack_header(**vynfile.unpack_header(GOOD), reserved=b"\xff") + GOOD[96:], None),
]


@pytest.mark.parametrize(("data", "error"), [c[1:] for c in HEADER_CASES], ids=[c[0] for c in HEADER_CASES])
def test_header_checks(tmp_path, data, error, load_error):
    path = write(tmp_path, data)
    if error is None:
        assert Loader.validate_file(path) is True
        assert_items(Loader.get_file_info(path), described(path, data))
        assert_items(Loader.inspect_model(path), inspected(data))
        assert load_error(path) is None
        return
    full = "Loader Error: " + error
    assert Loader.validate_file(path) is False
    for name in ("model.vyn", "model.bin"):  # get_file_info ignores the name
        other = write(tmp_path, data, name)
        assert_items(Loader.get_file_info(other), {"error": full, "path": other, "size_bytes": str(len(data))})
    assert Loader.inspect_model(path) == {"error": "Invalid VYN file"}
    assert load_error(path) == f"Engine Error: Invalid VYN file: {path}"


def test_validation_reads_only_magic_and_version(tmp_path, load_error):
    # Sections and checksums are nonsense; only reading the sections finds out.
    data = vynfile.pack_header(
        version=2, metadata_offset=5000, metadata_size=7, graph_size=1 << 40, weights_offset=1 << 63,
        weights_size=3, metadata_checksum=1, graph_checksum=2, weights_checksum=3,
    )
    path = write(tmp_path, data)
    assert Loader.validate_file(path) is True
    assert_items(Loader.get_file_info(path), described(path, data))
    assert Loader.inspect_model(path) == {"error": "Loader Error: Failed to read metadata"}
    assert load_error(path) == "Engine Error: Failed to load model: Loader Error: Failed to read metadata"


# --- sections -----------------------------------------------------------------------------------
#
# Each case changes one section of GOOD (header fields and trailing bytes) and names the outcome:
# None (read as it lies), "read" (its read-failure message) or "checksum" (its mismatch message).

def section_bytes(fields, body, section):
    start = fields[f"{section}_offset"] - vynfile.HEADER_SIZE
    return body[start:start + fields[f"{section}_size"]]


def place(fields, body, section, offset, size):
    """Points `section` at [offset, offset + size) of the file and stores the CRC of those bytes."""
    fields.update({f"{section}_offset": offset, f"{section}_size": size, f"{section}_checksum": 0})
    data = vynfile.pack_header(**fields) + body
    assert offset + size <= 80 or offset >= vynfile.HEADER_SIZE, "would cover the checksum fields"
    fields[f"{section}_checksum"] = zlib.crc32(data[offset:offset + size])


def damage(fields, body, section, keep_checksum):
    body[fields[f"{section}_offset"] - vynfile.HEADER_SIZE] ^= 0x01
    if not keep_checksum:
        fields[f"{section}_checksum"] = 0


def move_to_end(fields, body, section, missing):
    """Copies the section to the end of the file, short of `missing` bytes."""
    copy = section_bytes(fields, body, section)
    offset = vynfile.HEADER_SIZE + len(body)
    body += copy[:len(copy) - missing]
    fields[f"{section}_offset"] = offset


def set_fields(**values):
    def change(fields, body, section):
        fields.update({f"{section}_{key}": value for key, value in values.items()})
    return change


HOSTILE = [
    ("size 2**63", set_fields(offset=vynfile.HEADER_SIZE, size=1 << 63, checksum=0)),
    ("size 2**64-1", set_fields(offset=vynfile.HEADER_SIZE, size=(1 << 64) - 1, checksum=0)),
    ("size 1 GiB", set_fields(offset=vynfile.HEADER_SIZE, size=HOSTILE_SIZE, checksum=0)),
    ("offset 2**64-1, size 1", set_fields(offset=(1 << 64) - 1, size=1, checksum=0)),
    ("offset 2**64-1, size 2**64-1", set_fields(offset=(1 << 64) - 1, size=(1 << 64) - 1, checksum=0)),
    # offset + size wraps around to 8, well inside the file
    ("offset + size wraps", set_fields(offset=(1 << 64) - 8, size=16, checksum=0)),
    ("offset 2**63", set_fields(offset=1 << 63, size=1, checksum=0)),
]

SECTION_CASES = [
    ("as written", lambda f, b, s: None, None),
    ("damaged, checksum kept", lambda f, b, s: damage(f, b, s, keep_checksum=True), "checksum"),
    ("damaged, checksum 0", lambda f, b, s: damage(f, b, s, keep_checksum=False), None),
    ("checksum off by one", lambda f, b, s: f.update({f"{s}_checksum": f[f"{s}_checksum"] ^ 1}), "checksum"),
    ("size 0, wild offset and checksum", set_fields(offset=(1 << 64) - 1, size=0, checksum=0xDEADBEEF), None),
    ("ends at end of file", lambda f, b, s: move_to_end(f, b, s, missing=0), None),
    ("ends 1 byte past end of file", lambda f, b, s: move_to_end(f, b, s, missing=1), "read"),
    ("starts at end of file", lambda f, b, s: f.update({f"{s}_offset": vynfile.HEADER_SIZE + len(b)}), "read"),
    ("overlaps the header", lambda f, b, s: place(f, b, s, 0, 80), None),
    ("overlaps two sections", lambda f, b, s: place(f, b, s, vynfile.HEADER_SIZE + 8, 16), None),
    *[(name, change, "read") for name, change in HOSTILE],
]


def section_case(section, change):
    fields, body = vynfile.unpack_header(GOOD), bytearray(GOOD[vynfile.HEADER_SIZE:])
    change(fields, body, section)
    return vynfile.pack_header(**fields) + bytes(body)


def message(section, outcome):
    return {"read": f"Failed to read {section}", "checksum": f"{section.capitalize()} checksum mismatch"}[outcome]


@pytest.mark.parametrize("section", SECTIONS)
@pytest.mark.parametrize(("change", "outcome"), [c[1:] for c in SECTION_CASES], ids=[c[0] for c in SECTION_CASES])
def test_section_reads(tmp_path, section, change, outcome, load_error):
    data = section_case(section, change)
    path = write(tmp_path, data)

    # Neither validation nor the header description looks at the sections.
    assert Loader.validate_file(path) is True
    assert_items(Loader.get_file_info(path), described(path, data))

    # inspect_model reads the metadata only.
    info = Loader.inspect_model(path)
    if section == "metadata" and outcome:
        assert info == {"error": "Loader Error: " + message(section, outcome)}
    else:
        assert_items(info, inspected(data))

    expected = None if outcome is None else "Engine Error: Failed to load model: Loader Error: " + message(section, outcome)
    assert load_error(path) == expected


def test_all_sections_on_the_same_bytes(tmp_path, load_error):
    fields = vynfile.unpack_header(GOOD)
    for section in SECTIONS:
        fields.update({f"{section}_offset": 96, f"{section}_size": len(META), f"{section}_checksum": zlib.crc32(META)})
    path = write(tmp_path, vynfile.pack_header(**fields) + META)
    assert Loader.inspect_model(path)["metadata"] == META.decode()
    assert load_error(path) is None


@pytest.mark.parametrize(
    ("damaged", "reported"),
    [(("metadata", "graph", "weights"), "Metadata"), (("graph", "weights"), "Graph"), (("weights",), "Weights")],
)
def test_load_reports_first_damaged_section(tmp_path, damaged, reported, load_error):
    fields = vynfile.unpack_header(GOOD)
    for section in damaged:
        fields[f"{section}_checksum"] ^= 1
    path = write(tmp_path, vynfile.pack_header(**fields) + GOOD[96:])
    assert load_error(path) == f"Engine Error: Failed to load model: Loader Error: {reported} checksum mismatch"


def test_hostile_sizes_fail_without_allocating(tmp_path, load_error):
    path = write(tmp_path, GOOD)
    assert load_error(path) is None and Loader.inspect_model(path)  # settle one-time allocations
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux
    for name, change in HOSTILE:
        for section in SECTIONS:
            path = write(tmp_path, section_case(section, change))
            assert load_error(path).endswith(f"Failed to read {section}"), name
            if section == "metadata":
                assert Loader.inspect_model(path) == {"error": "Loader Error: Failed to read metadata"}, name
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown < 8 * 1024, f"peak memory grew by {grown} KiB"


BLOCK = 256 << 10  # the bytes loading reads at a time


def damaged_at(data, at):
    return data[:at] + bytes([data[at] ^ 0x80]) + data[at + 1:]


@pytest.mark.parametrize("section", SECTIONS)
def test_sections_longer_than_a_block(tmp_path, section, load_error):
    # The checksum runs on over each block: a section that ends on either side of a block's edge is
    # accepted, and damage before, at and after an edge, and in the last byte, is found.
    for size in (BLOCK - 1, BLOCK, BLOCK + 1, 3 * BLOCK + 5):
        body = random.Random(size).randbytes(size // 2 + 1).hex()[:size].encode()  # text, for inspect_model
        data = vynfile.build_model(**{section: body})
        assert load_error(write(tmp_path, data)) is None, size
        start = vynfile.unpack_header(data)[f"{section}_offset"]
        for at in (0, BLOCK - 1, BLOCK, 2 * BLOCK + 7, size - 1):
            if at < size:
                path = write(tmp_path, damaged_at(data, start + at))
                assert load_error(path) == f"Engine Error: Failed to load model: Loader Error: " \
                                           f"{section.capitalize()} checksum mismatch", (size, at)
    if section == "metadata":
        assert Loader.inspect_model(write(tmp_path, data))["metadata"] == body.decode()


# --- header description and features ------------------------------------------------------------

FLAG_CASES = [
    # (feature_flags, get_file_info flag keys, inspect_model "features")
    (0, (), "None"),
    (7, ("compression", "encryption", "signing"), "Compression, Encryption, Digital Signing"),
    (16, (), "Quantization"),
    (0x08, (), "None"),
    (0x11, ("compression",), "Compression, Quantization"),
    (0x17, ("compression", "encryption", "signing"), "Compression, Encryption, Digital Signing, Quantization"),
    (0xFFFFFFFF, ("compression", "encryption", "signing"), "Compression, Encryption, Digital Signing, Quantization"),
]


@pytest.mark.parametrize(("flags", "keys", "features"), FLAG_CASES)
def test_feature_flags(tmp_path, flags, keys, features):
    data = vynfile.build_model(META, GRAPH, WEIGHTS, feature_flags=flags)
    path = write(tmp_path, data)
    assert_items(Loader.get_file_info(path), described(path, data, **dict.fromkeys(keys, "enabled")))
    assert_items(Loader.inspect_model(path), inspected(data, features=features))


def test_key_order_of_results(tmp_path):
    data = vynfile.build_model(META, GRAPH, WEIGHTS, feature_flags=7)
    path = write(tmp_path, data)
    assert list(Loader.get_file_info(path)) == [
        "compression", "encryption", "feature_flags", "format", "graph_size", "metadata_size", "path",
        "signing", "size_bytes", "version", "weights_size",
    ]
    assert list(Loader.inspect_model(path)) == [
        "features", "format_version", "graph_size", "metadata", "operators", "weights_size",
    ]


@pytest.mark.parametrize(
    "metadata", [b"a\x00b", b"\x00", b"{}\x00\x00" + bytes(range(1, 128))], ids=["inner", "only", "trailing"]
)
def test_metadata_with_zero_bytes_comes_back_whole(tmp_path, metadata):
    path = write(tmp_path, vynfile.build_model(metadata, GRAPH, WEIGHTS))
    assert Loader.inspect_model(path)["metadata"] == metadata.decode()


def test_metadata_that_is_not_utf8(tmp_path, load_error):
    path = write(tmp_path, vynfile.build_model(b'{"name": "\xff"}', GRAPH, WEIGHTS))
    with pytest.raises(UnicodeDecodeError):
        Loader.inspect_model(path)
    assert "error" not in Loader.get_file_info(path)
    assert load_error(path) is None  # the engine keeps the bytes without decoding them


# --- paths --------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    ("name", "relative", "valid"),
    [
        ("model.vyn", False, True),
        ("model.VYN", False, False),
        ("model.Vyn", False, False),
        ("model.vyn.bak", False, False),
        ("model.bin", False, False),
        ("model", False, False),
        (".vyn", False, True),
        (".vyn", True, True),  # the whole path is the four bytes of the ending
        ("vyn", True, False),  # shorter than the ending
    ],
)
def test_file_names(tmp_path, monkeypatch, name, relative, valid, load_error):
    monkeypatch.chdir(tmp_path)
    path = write(tmp_path, GOOD, name)
    if relative:
        path = name
    assert Loader.validate_file(path) is valid
    assert_items(Loader.get_file_info(path), described(path, GOOD))  # whatever the name
    assert Loader.inspect_model(path) == (inspected(GOOD) if valid else {"error": "Invalid VYN file"})
    assert load_error(path) == (None if valid else f"Engine Error: Invalid VYN file: {path}")


def test_symbolic_link_is_followed(tmp_path, load_error):
    target = write(tmp_path, GOOD, "target.bin")
    os.symlink(target, tmp_path / "link.vyn")
    path = str(tmp_path / "link.vyn")
    assert Loader.validate_file(path) is True
    assert_items(Loader.get_file_info(path), described(path, GOOD))
    assert load_error(path) is None


@pytest.fixture
def model(tmp_path):
    return write(tmp_path, GOOD)


MISSING = [
    ("no such file", lambda d, m: f"{d}/absent.vyn"),
    ("no such directory", lambda d, m: f"{d}/absent/model.vyn"),
    ("file used as directory", lambda d, m: f"{m}/model.vyn"),
    ("name too long", lambda d, m: f"{d}/{'x' * 300}.vyn"),
    ("dangling link", lambda d, m: (os.symlink(f"{d}/absent.vyn", f"{d}/dangling.vyn"), f"{d}/dangling.vyn")[1]),
    # Cut at the NUL, the path would name the good model.
    ("embedded NUL", lambda d, m: f"{m}\x00.vyn"),
]


@pytest.mark.parametrize("make_path", [c[1] for c in MISSING], ids=[c[0] for c in MISSING])
def test_missing_paths(tmp_path, model, make_path, load_error):
    path = make_path(tmp_path, model)
    assert Loader.validate_file(path) is False
    assert Loader.get_file_info(path) == {"error": "File not found"}
    assert Loader.inspect_model(path) == {"error": "Invalid VYN file"}
    assert load_error(path) == f"Engine Error: Invalid VYN file: {path}"


def test_directory(tmp_path, load_error):
    path = str(tmp_path / "dir.vyn")
    os.mkdir(path)
    assert Loader.validate_file(path) is False
    assert_items(
        Loader.get_file_info(path), {"error": "Loader Error: Failed to read header", "path": path, "size_bytes": "0"}
    )
    assert Loader.inspect_model(path) == {"error": "Invalid VYN file"}
    assert load_error(path) == f"Engine Error: Invalid VYN file: {path}"


CALLS = [
    ("validate_file", Loader.validate_file),
    ("get_file_info", Loader.get_file_info),
    ("inspect_model", Loader.inspect_model),
    ("load_model", lambda path: vc.Engine(vc.Device.CPU).load_model(path)),
]
call_ids = [c[0] for c in CALLS]
calls = [c[1] for c in CALLS]


@pytest.mark.parametrize("call", calls, ids=call_ids)
def test_symbolic_link_loop_raises_the_filesystem_error(tmp_path, call):
    os.symlink("loop.vyn", tmp_path / "loop.vyn")
    with pytest.raises(RuntimeError, match="loop.vyn") as raised:
        call(str(tmp_path / "loop.vyn"))
    assert type(raised.value) is RuntimeError


@pytest.mark.parametrize("call", calls, ids=call_ids)
@pytest.mark.parametrize("convert", [os.fsencode, lambda p: bytearray(os.fsencode(p))], ids=["bytes", "bytearray"])
@pytest.mark.parametrize("name", ["model.vyn", "model.bin", "absent.vyn"])
def test_byte_paths_behave_like_str(tmp_path, call, convert, name):
    path = str(tmp_path / name)
    if name != "absent.vyn":
        write(tmp_path, GOOD, name)

    def outcome(p):
        try:
            return call(p)
        except vc.EngineException as e:
            return str(e)

    assert outcome(convert(path)) == outcome(path)


@pytest.mark.parametrize("call", calls, ids=call_ids)
@pytest.mark.parametrize("make_path", [pathlib.Path, lambda p: p[:-4] + "\udcff.vyn"], ids=["Path", "lone surrogate"])
def test_other_path_types_refused(model, call, make_path):
    with pytest.raises(TypeError):
        call(make_path(model))
