"""Writes the seeds in fuzz/seeds/ (run it again after changing the input encoding).

Model seeds are whole .vyn files, good and hostile; byte 12 of some of them asks the harness
for fix-ups (see harness.shape_model_file). Batch seeds follow BatchChecker.check's encoding.
The inputs the fuzzers found beyond these live in fuzz/corpus/ (`make fuzz-merge`).
"""

import os
import shutil
import struct
import zlib

import harness
from harness import (
    ARRAY_DTYPES, ARRAY_FORM, FAIL_ON_LOADED, FIX_BOUNDS, FIX_CRC, FIX_HEADER, SPECIAL_VALUES, WRONG_ROWS,
    WRONG_VALUES, vynfile,
)

HERE = os.path.dirname(os.path.abspath(__file__))
U64_MAX = 2**64 - 1
FIX_ALL = FIX_HEADER | FIX_BOUNDS | FIX_CRC["metadata"] | FIX_CRC["graph"] | FIX_CRC["weights"]


def with_control(data: bytes, control: int) -> bytes:
    return data[: harness.CONTROL_BYTE] + bytes([control]) + data[harness.CONTROL_BYTE + 1 :]


def model_seeds() -> dict:
    full = dict(metadata=b'{"name": "seed"}', graph=b"graph-bytes" * 3, weights=bytes(range(256)))
    build = vynfile.build_model
    seeds = {
        "valid_full": build(**full),
        "valid_empty_header": vynfile.pack_header(),
        "valid_v2_flags17": build(**full, version=2, feature_flags=0x17),
        "valid_no_checksums": build(**full, checksums=False),
        "valid_metadata_nul": build(metadata=b"a\0b\0"),
        "metadata_not_utf8": build(metadata=b"\xff\xfe{}"),
        "section_over_header": build(metadata=b"m" * 8, graph_offset=0, graph_size=96, graph_checksum=0),
        "section_ends_at_eof": build(weights=b"w" * 7, weights_offset=96, weights_size=7),
        "section_past_eof": build(weights=b"w" * 7, weights_offset=96, weights_size=8),
        "offset_u64_max": build(graph=b"g", graph_offset=U64_MAX),
        "size_u64_max": build(metadata=b"m", metadata_size=U64_MAX),
        "size_huge": build(weights=b"w", weights_size=2**40),
        "metadata_crc_wrong": build(**full, metadata_checksum=1),
        "graph_crc_wrong": build(**full, graph_checksum=1),
        "weights_crc_wrong": build(**full, weights_checksum=zlib.crc32(b"other")),
        "crc_zero_damaged": build(**full, checksums=False)[:-1] + b"X",
        "short_95": vynfile.pack_header()[:95],
        "bad_magic": build(**full, magic=b"vyn\0"),
        "version_0": build(version=0),
        "version_3": build(**full, version=3),
        "version_max": build(version=0xFFFFFFFF),
        "fixups_all": with_control(build(**full, magic=b"XXXX", version=9, graph_offset=10**9, graph_size=77,
                                         metadata_checksum=5, graph_checksum=6, weights_checksum=7), FIX_ALL),
        "fixups_bounds_only": with_control(build(**full, metadata_offset=U64_MAX, metadata_size=U64_MAX), FIX_BOUNDS),
        "weights_crc_wrong_on_loaded": with_control(build(**full, weights_checksum=1), FAIL_ON_LOADED),
        "bad_magic_on_loaded": with_control(build(**full, magic=b"NYV\0"), FAIL_ON_LOADED),
    }
    return seeds


def form_byte(dtype: str, layout: int = 0) -> int:
    """The byte after a batch that asks for arrays of `dtype` in one of array_form's layouts."""
    return ARRAY_FORM + 8 * ARRAY_DTYPES.index(dtype) + layout


class BatchSeed:
    def __init__(self, engine: int, num_runs: int = 1, bench: bool = False):
        self.out = bytearray([engine, (num_runs + 2) % 6, 0 if bench else 255])

    def rows(self, rows, ragged: bool = False, arrays: str = "", layout: int = 0) -> bytes:
        """The batch as lists, or as arrays of dtype `arrays` in one of array_form's layouts."""
        self.out += bytes([9 + len(rows), 0 if ragged else 255])  # 9 + n gives n rows, never a long batch
        for row in rows:
            if isinstance(row, str) and row.startswith("wrong-row:"):
                self.out += bytes([252, int(row.split(":")[1])])
                continue
            self.out += bytes([0])
            if ragged:
                self.out += bytes([len(row)])
            for v in row:
                self.value(v)
        self.out += bytes([form_byte(arrays, layout) if arrays else 0, 0])  # then the row picked for the per-row check
        return bytes(self.out)

    def value(self, v) -> None:
        if isinstance(v, tuple) and v[0] == "wrong":
            self.out += bytes([250, v[1]])
        elif v in SPECIAL_VALUES and not (isinstance(v, float) and v != v):
            self.out += bytes([0, SPECIAL_VALUES.index(v)])
        elif v != v:
            self.out += bytes([0, 4])
        else:
            self.out += bytes([100]) + struct.pack("<f", v)


def batch_seeds() -> dict:
    ten = [0.5 * k - 2.0 for k in range(10)]
    nan_row = [float("nan")] + [1.0] * 9
    inf_row = [float("inf")] + [0.0] * 9
    long_batch = bytes([2, 3, 255, 0, 0x10, 0x27]) + (bytes([100]) + struct.pack("<f", 0.25)) * 10
    return {
        "run_two_rows": BatchSeed(2).rows([ten, [0.0] * 10]),
        "run_empty": BatchSeed(2).rows([]),
        "run_nan_inf": BatchSeed(3).rows([nan_row, inf_row, [-float("inf")] * 10]),
        "run_extremes": BatchSeed(4).rows([[3.4028234663852886e38] * 10, [1e300, -1e300] * 5, [1e-320] * 10]),
        "run_ragged": BatchSeed(2).rows([ten, [1.0] * 3, []], ragged=True),
        "run_wrong_value": BatchSeed(2).rows([ten[:9] + [("wrong", 0)]]),
        "run_wrong_row": BatchSeed(2).rows([ten, f"wrong-row:{WRONG_ROWS.index(None)}"]),
        "run_unloaded": BatchSeed(0).rows([ten]),
        "run_twice_loaded": BatchSeed(1).rows([ten]),
        "run_long": long_batch,
        "bench_small": BatchSeed(2, num_runs=3, bench=True).rows([ten, ten]),
        "bench_zero_runs": BatchSeed(2, num_runs=0, bench=True).rows([ten]),
        "bench_negative_runs": BatchSeed(2, num_runs=-2, bench=True).rows([ten]),
        "bench_unloaded": BatchSeed(0, num_runs=2, bench=True).rows([ten]),
        "array_f4_c": BatchSeed(2).rows([ten, nan_row, inf_row], arrays="<f4"),
        "array_f8_fortran": BatchSeed(2).rows([ten, [1e300] * 10], arrays="<f8", layout=1),
        "array_f4_swapped_strided": BatchSeed(2).rows([ten, ten[::-1]], arrays=">f4", layout=2),
        "array_f8_swapped_reversed": BatchSeed(2).rows([ten, [0.0] * 10], arrays=">f8", layout=3),
        "array_f2_rows": BatchSeed(2).rows([ten, [70000.0] * 10], arrays="<f2", layout=4),
        "array_rows_ragged": BatchSeed(2).rows([ten, [1.0] * 3], ragged=True, arrays="<f4", layout=5),
        "array_rows_mixed": BatchSeed(2).rows([ten, ten, ten], arrays="<f8", layout=6),
        "array_not_2d": BatchSeed(2).rows([ten], arrays="<f4", layout=7),
        "array_bench": BatchSeed(2, num_runs=2, bench=True).rows([ten, ten], arrays="<f4"),
        "array_long": long_batch + bytes([form_byte(">f4")]),
        "array_wrong_width": BatchSeed(2).rows([[1.0] * 9, [2.0] * 9], ragged=True, arrays="<f8"),
    }


def main() -> None:
    assert len(WRONG_VALUES) < 250
    for target, seeds in (("model_file", model_seeds()), ("batch", batch_seeds())):
        folder = os.path.join(HERE, "seeds", target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
