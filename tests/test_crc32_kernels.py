"""The CRC-32 kernels one by one against zlib.crc32.

compute_crc32 folds with carry-less multiplication where the processor has it and falls back to
table lookups elsewhere, so loading a model exercises only one of them. The checksum tool built
next to the module runs each kernel on any range of a file, and both are checked here.
"""

import random
import subprocess
import zlib

import pytest

KERNELS = ["compute_crc32", "table", "clmul"]


@pytest.fixture(scope="module")
def crc_tool(built_program):
    tool = built_program("vyn_crc_tool")
    if tool is None:
        pytest.skip("vyn_crc_tool is built with the module; the build tree has none")
    return tool


@pytest.fixture(scope="module")
def data():
    rng = random.Random(2024)
    return rng.randbytes(6000) + bytes(300) + b"\xff" * 300 + rng.randbytes(70_001)


def ranges():
    # Every length up to well past the 64-byte folding block at every alignment of a 16-byte load,
    # then lengths around block and page sizes, and the whole buffer.
    short = [(offset, length) for offset in range(17) for length in range(300)]
    lengths = [511, 512, 513, 1023, 1024, 1025, 4095, 4096, 4097, 6000, 6600, 6601]
    longer = [(offset, length) for offset in (0, 1, 7, 15, 6000, 6100) for length in lengths]
    return short + longer + [(0, 76_601), (3, 76_598)]


@pytest.fixture(scope="module")
def tool_results(crc_tool, data, tmp_path_factory):
    path = tmp_path_factory.mktemp("crc") / "data.bin"
    path.write_bytes(data)
    todo = ranges()
    stdin = "".join(f"{offset} {length}\n" for offset, length in todo)
    out = subprocess.run([crc_tool, "check", str(path)], input=stdin, capture_output=True, text=True, check=True)
    lines = out.stdout.splitlines()
    assert len(lines) == len(todo)
    return [(offset, length, dict(zip(KERNELS, line.split()))) for (offset, length), line in zip(todo, lines)]


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_matches_zlib(tool_results, data, kernel):
    if tool_results[0][2][kernel] == "-":
        pytest.skip("this processor has no carry-less multiply")
    wrong = [(offset, length) for offset, length, crcs in tool_results
             if int(crcs[kernel], 16) != zlib.crc32(data[offset:offset + length])]
    assert wrong == []
