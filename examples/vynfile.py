r"""Writes .vyn model files: a command-line tool and a small Python module.

A model file is a 96-byte header followed by three sections: metadata (text, by convention
JSON), graph and weights (any bytes). The runtime checks each section against the CRC-32 stored
in the header but does not interpret it.

Command line:

    python examples/vynfile.py OUT.vyn [--metadata JSON] [--graph FILE] [--weights FILE]

writes OUT.vyn with the sections given (a section not given is left empty), stores the CRC-32 of
each section that has bytes, and prints what it wrote. OUT must end in ".vyn", in lower case:
the runtime opens no other name. --metadata must be valid JSON (NaN and Infinity are not); it is
stored as given, in UTF-8.

From Python: this file is not installed with the module. Copy it next to your script, or put
this folder on the import path:

    import sys
    sys.path.insert(0, "/path/to/checkout/examples")
    import vynfile

    vynfile.write_model("model.vyn", metadata='{"name": "demo"}', graph=b"...", weights=b"...")

write_model refuses what the command line refuses, with the same messages, as ValueError: a name
not ending in ".vyn", metadata that is not JSON text (str, stored in UTF-8, or UTF-8 bytes); it
returns the path as str. build_model takes the sections as bytes, checks nothing and returns the
file's bytes: its keyword arguments override any header field (a wrong weights_checksum, say), so
it also makes the broken files that tests need. pack_header and unpack_header convert between the
96 header bytes and their fields. HeaderFields types those fields for mypy --strict.

The header, every integer little-endian:

    offset  size  field               what this module writes
         0     4  magic               MAGIC, b"VYN\x00"
         4     4  version             1 (the runtime accepts 1 and 2)
         8     4  feature_flags       0; COMPRESSION 0x01, ENCRYPTION 0x02, SIGNING 0x04 and
                                      QUANTIZATION 0x10 are reported by the runtime, never applied
        12     4  reserved            zero
        16     8  metadata_offset     96, right after the header (0 when the section is empty)
        24     8  metadata_size
        32     8  graph_offset        right after the metadata (0 when empty)
        40     8  graph_size
        48     8  weights_offset      right after the graph (0 when empty)
        56     8  weights_size
        64    16  reserved            zero
        80     4  metadata_checksum   zlib.crc32 of the section's bytes; 0 means "not checked"
        84     4  graph_checksum      likewise
        88     4  weights_checksum    likewise
        92     4  reserved            zero

The runtime only reads this format; this is the producer's side, kept independent of the
reader: plain struct packing and zlib.crc32.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import struct
import zlib
from typing import NoReturn, TypedDict, Union, Unpack, cast

# A path as open() takes it: str, bytes, or an os.PathLike of either.
AnyPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

MAGIC = b"VYN\x00"
HEADER_SIZE = 96

# magic, version, feature_flags, reserved1, (offset, size) x 3, reserved2, checksums x 3, reserved3
_HEADER = struct.Struct("<4sII4sQQQQQQ16sIII4s")
assert _HEADER.size == HEADER_SIZE

COMPRESSION, ENCRYPTION, SIGNING, QUANTIZATION = 0x01, 0x02, 0x04, 0x10


def pack_header(
    *,
    magic: bytes = MAGIC,
    version: int = 1,
    feature_flags: int = 0,
    metadata_offset: int = 0,
    metadata_size: int = 0,
    graph_offset: int = 0,
    graph_size: int = 0,
    weights_offset: int = 0,
    weights_size: int = 0,
    metadata_checksum: int = 0,
    graph_checksum: int = 0,
    weights_checksum: int = 0,
    reserved: bytes = b"\x00",
) -> bytes:
    """The 96-byte header with every field given explicitly; `reserved` fills the reserved bytes."""
    return _HEADER.pack(
        magic, version, feature_flags, reserved * 4,
        metadata_offset, metadata_size, graph_offset, graph_size, weights_offset, weights_size,
        reserved * 16, metadata_checksum, graph_checksum, weights_checksum, reserved * 4,
    )


class HeaderFields(TypedDict, total=False):
    """The header fields by name, as pack_header takes them; any may be left out."""

    magic: bytes
    version: int
    feature_flags: int
    metadata_offset: int
    metadata_size: int
    graph_offset: int
    graph_size: int
    weights_offset: int
    weights_size: int
    metadata_checksum: int
    graph_checksum: int
    weights_checksum: int
    reserved: bytes


class BuildOptions(HeaderFields, total=False):
    """What build_model takes by keyword: `checksums` and any header field."""

    checksums: bool


_FIELDS = (
    "magic", "version", "feature_flags", None,
    "metadata_offset", "metadata_size", "graph_offset", "graph_size", "weights_offset", "weights_size",
    None, "metadata_checksum", "graph_checksum", "weights_checksum", None,
)


def unpack_header(data: bytes) -> HeaderFields:
    """The named fields of the header at the start of `data`, as keyword arguments for pack_header.

    The reserved bytes are left out, so pack_header(**unpack_header(data)) zeroes them.
    """
    values = _HEADER.unpack_from(data)
    return cast(HeaderFields, {name: value for name, value in zip(_FIELDS, values) if name is not None})


def build_model(
    metadata: bytes = b"",
    graph: bytes = b"",
    weights: bytes = b"",
    *,
    checksums: bool = True,
    **header_fields: Unpack[HeaderFields],
) -> bytes:
    """A well-formed file: header, then metadata, graph and weights back to back.

    Sections are stored with their CRC-32 unless `checksums` is false; any header field can be
    overridden afterwards through `header_fields` (for example a wrong `weights_checksum`, or
    another `magic`).
    """

    def placed(offset: int, body: bytes) -> tuple[int, int, int]:
        """Offset, size and stored checksum of one section."""
        return (offset if body else 0), len(body), (zlib.crc32(body) if (checksums and body) else 0)

    graph_at = HEADER_SIZE + len(metadata)
    weights_at = graph_at + len(graph)
    fields: HeaderFields = {}
    fields["metadata_offset"], fields["metadata_size"], fields["metadata_checksum"] = placed(HEADER_SIZE, metadata)
    fields["graph_offset"], fields["graph_size"], fields["graph_checksum"] = placed(graph_at, graph)
    fields["weights_offset"], fields["weights_size"], fields["weights_checksum"] = placed(weights_at, weights)
    fields.update(header_fields)
    return pack_header(**fields) + metadata + graph + weights


def check_name(path: AnyPath) -> None:
    """Refuses, with ValueError, a name the runtime would not open."""
    name = os.fsdecode(path)
    if not name.endswith(".vyn"):
        raise ValueError(f"{name}: the name must end in .vyn (lower case); the runtime opens no other")


def _no_constant(name: str) -> NoReturn:
    # json.loads takes NaN, Infinity and -Infinity, which JSON does not have.
    raise ValueError(f"{name} is not JSON")


def metadata_section(metadata: bytes | str) -> bytes:
    """The bytes stored for `metadata`, JSON text given as str or as UTF-8 bytes; ValueError otherwise."""
    if not isinstance(metadata, (str, bytes, bytearray)):
        raise ValueError(f"metadata must be JSON text in UTF-8: got {type(metadata).__name__}, not str or bytes")
    try:
        text = metadata if isinstance(metadata, str) else metadata.decode("utf-8")
        json.loads(text, parse_constant=_no_constant)
        return text.encode("utf-8")
    except ValueError as e:  # not JSON, not UTF-8, or a str that UTF-8 cannot encode
        raise ValueError(f"metadata must be JSON text in UTF-8: {e}") from None


def write_model(
    path: AnyPath,
    metadata: bytes | str | None = None,
    graph: bytes = b"",
    weights: bytes = b"",
    **kwargs: Unpack[BuildOptions],
) -> str:
    """Writes a model file and returns its path as str. The name and the metadata (None for an
    empty section) are checked as on the command line; the rest goes to build_model unchecked."""
    check_name(path)
    data = build_model(b"" if metadata is None else metadata_section(metadata), graph, weights, **kwargs)
    with open(path, "wb") as f:
        f.write(data)
    return os.fsdecode(path)


def _describe(path: str) -> str:
    """What the file at `path` holds, section by section, as its header records it."""
    with open(path, "rb") as f:
        fields: dict[str, object] = dict(unpack_header(f.read(HEADER_SIZE)))
    lines = [f"wrote {path}: {os.path.getsize(path)} bytes, format version {fields['version']}"]
    for name in ("metadata", "graph", "weights"):
        size = fields[f"{name}_size"]
        if size == 0:
            lines.append(f"  {name:<8}  empty")
        else:
            lines.append(f"  {name:<8}  {size} bytes at offset {fields[f'{name}_offset']}, "
                         f"CRC-32 {fields[f'{name}_checksum']:#010x}")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="vynfile.py",
        description="Write a .vyn model file: a 96-byte header, then the metadata, graph and "
                    "weights sections, each stored with its CRC-32.",
    )
    parser.add_argument("out", metavar="OUT.vyn", help="the file to write (replaced if it exists)")
    parser.add_argument("--metadata", metavar="JSON", help="metadata text, for example '{\"name\": \"demo\"}'")
    parser.add_argument("--graph", metavar="FILE", help="a file whose bytes become the graph section")
    parser.add_argument("--weights", metavar="FILE", help="a file whose bytes become the weights section")
    args = parser.parse_args(argv)

    try:
        check_name(args.out)
        if args.metadata is not None:
            metadata_section(args.metadata)
    except ValueError as e:
        parser.error(str(e))
    sections: dict[str, bytes] = {}
    for name in ("graph", "weights"):
        source = getattr(args, name)
        try:
            sections[name] = b"" if source is None else pathlib.Path(source).read_bytes()
        except OSError as e:
            parser.error(f"--{name} {source}: {e.strerror}")

    try:
        write_model(args.out, args.metadata, sections["graph"], sections["weights"])
    except OSError as e:
        parser.exit(1, f"vynfile.py: cannot write {args.out}: {e.strerror}\n")
    print(_describe(args.out))


if __name__ == "__main__":
    main()
