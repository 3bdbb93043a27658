"""Writes .vyn model files byte by byte, for the examples and the test suite.

The runtime only reads this format; this is the producer's side, kept independent of the
reader: plain struct packing and zlib.crc32.
"""

from __future__ import annotations

import os
import struct
import zlib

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


_FIELDS = (
    "magic", "version", "feature_flags", None,
    "metadata_offset", "metadata_size", "graph_offset", "graph_size", "weights_offset", "weights_size",
    None, "metadata_checksum", "graph_checksum", "weights_checksum", None,
)


def unpack_header(data: bytes) -> dict:
    """The named fields of the header at the start of `data`, as keyword arguments for pack_header.

    The reserved bytes are left out, so pack_header(**unpack_header(data)) zeroes them.
    """
    values = _HEADER.unpack_from(data)
    return {name: value for name, value in zip(_FIELDS, values) if name is not None}


def build_model(
    metadata: bytes = b"",
    graph: bytes = b"",
    weights: bytes = b"",
    *,
    checksums: bool = True,
    **header_fields: int,
) -> bytes:
    """A well-formed file: header, then metadata, graph and weights back to back.

    Sections are stored with their CRC-32 unless `checksums` is false; any header field can be
    overridden afterwards through `header_fields` (for example a wrong `weights_checksum`).
    """
    fields: dict = {}
    offset = HEADER_SIZE
    for name, body in (("metadata", metadata), ("graph", graph), ("weights", weights)):
        fields[f"{name}_offset"] = offset if body else 0
        fields[f"{name}_size"] = len(body)
        fields[f"{name}_checksum"] = zlib.crc32(body) if (checksums and body) else 0
        offset += len(body)
    fields.update(header_fields)
    return pack_header(**fields) + metadata + graph + weights


def write_model(path: str | os.PathLike, *args, **kwargs) -> str:
    """Writes build_model(...) to `path` and returns the path as str."""
    data = build_model(*args, **kwargs)
    with open(path, "wb") as f:
        f.write(data)
    return os.fspath(path)
