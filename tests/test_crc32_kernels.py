"""The CRC-32 kernels one by one against zlib.crc32, and the choice among them.

compute_crc32 uses the fastest kernel the processor has (carry-less multiplication folding on
x86-64, 256 bits wide where AVX2 and VPCLMULQDQ are there, and on aarch64; the CRC-32 instructions
on aarch64; table lookups anywhere), so loading a model exercises only one of them. The checksum tool built next to the module, by the same compiler and
runtime, runs each kernel on any range of a file and says which one compute_crc32 picked.
"""

import platform
import random
import shutil
import struct
import subprocess
import zlib

import pytest

KERNELS = ["compute_crc32", "table", "vpclmul", "clmul", "pmull", "crc32"]


@pytest.fixture(scope="module")
def crc_tool(built_program):
    # Built with the module, so its absence is a failure: skipping here would hide the kernel choice.
    tool = built_program("vyn_crc_tool")
    assert tool is not None, "vyn_crc_tool is missing from the build tree"
    return tool


@pytest.fixture(scope="module")
def data():
    rng = random.Random(2024)
    return rng.randbytes(6000) + bytes(300) + b"\xff" * 300 + rng.randbytes(70_001)


def ranges():
    # Every length up to a page at every alignment of a 16-byte load, then lengths around block and
    # page sizes further in, and the whole buffer.
    short = [(offset, length) for offset in range(17) for length in range(4097)]
    lengths = [4097, 6000, 6600, 6601, 65_536]
    longer = [(offset, length) for offset in (0, 1, 7, 15, 6000, 6100) for length in lengths]
    return short + longer + [(0, 76_601), (3, 76_598)]


@pytest.fixture(scope="module")
def data_file(data, tmp_path_factory):
    path = tmp_path_factory.mktemp("crc") / "data.bin"
    path.write_bytes(data)
    return path


def run_tool(crc_tool, data_file, todo, emulator=()):
    """Each kernel's answer to each line of `todo` (tuples of "offset length [split]"), as dicts."""
    stdin = "".join(" ".join(map(str, line)) + "\n" for line in todo)
    out = subprocess.run([*emulator, crc_tool, "check", str(data_file)], input=stdin, capture_output=True,
                         text=True, check=True)
    header, *lines = out.stdout.splitlines()
    assert len(lines) == len(todo)
    return [dict(zip(header.split(), line.split())) for line in lines]


def skip_unless_run(crcs, kernel):
    if kernel not in crcs:
        pytest.skip(f"{kernel} is not a kernel of {platform.machine()}")
    if crcs[kernel] == "-":
        pytest.skip(f"the tool finds no instructions for the {kernel} kernel on this processor")


@pytest.fixture(scope="module")
def tool_results(crc_tool, data_file):
    todo = ranges()
    return [(offset, length, crcs) for (offset, length), crcs in zip(todo, run_tool(crc_tool, data_file, todo))]


@pytest.mark.parametrize("kernel", KERNELS)
def test_kernel_matches_zlib(tool_results, data, kernel):
    skip_unless_run(tool_results[0][2], kernel)
    wrong = [(offset, length) for offset, length, crcs in tool_results
             if int(crcs[kernel], 16) != zlib.crc32(data[offset:offset + length])]
    assert wrong == []


def splits():
    """(offset, length, split): every split of short ranges, splits around the block sizes of the
    kernels (8 bytes a step, 16- and 32-byte loads, 64- and 128-byte folds) and of pages in longer
    ranges, at several alignments, then random ones."""
    todo = [(offset, 200, split) for offset in (0, 5) for split in range(201)]
    edges = {max(0, e + d) for e in (8, 16, 32, 64, 128, 256, 4096, 6000, 65_536) for d in range(-17, 18)}
    todo += [(offset, 70_000, split) for offset in (0, 1, 7, 15) for split in sorted(edges)]
    rng = random.Random(22)
    size = 76_601  # of the data
    for _ in range(3000):
        offset = rng.randrange(size)
        length = rng.randrange(size - offset + 1)
        todo.append((offset, length, rng.randrange(length + 1)))
    return todo


@pytest.fixture(scope="module")
def split_results(crc_tool, data_file):
    todo = splits()
    return list(zip(todo, run_tool(crc_tool, data_file, todo)))


@pytest.mark.parametrize("kernel", KERNELS)
def test_continued_crc_matches_zlib(split_results, data, kernel):
    # compute_crc32(b, n, compute_crc32(a, m)) is what loading carries from one block to the next.
    skip_unless_run(split_results[0][1], kernel)
    wrong = [(offset, length, split) for (offset, length, split), crcs in split_results
             if int(crcs[kernel], 16) != zlib.crc32(data[offset + split:offset + length],
                                                    zlib.crc32(data[offset:offset + split]))]
    assert wrong == []


def processor_kernels():
    """The kernels whose instructions this processor has, by the operating system's account: the
    CPU flags on x86-64 (which Linux clears for AVX where it does not save the AVX registers), the
    AT_HWCAP word of the process's auxiliary vector on aarch64 (which an
    emulator reports for the processor it emulates)."""
    machine = platform.machine()
    if machine == "x86_64":
        with open("/proc/cpuinfo", encoding="ascii") as f:
            flags = next(line for line in f if line.startswith("flags")).split()
        wide = {"pclmulqdq", "avx2", "vpclmulqdq"} <= set(flags)
        return ({"clmul"} if "pclmulqdq" in flags else set()) | ({"vpclmul"} if wide else set())
    if machine == "aarch64":
        with open("/proc/self/auxv", "rb") as f:
            auxv = dict(struct.iter_unpack("=QQ", f.read()))
        hwcap = auxv.get(16, 0)  # AT_HWCAP
        return {name for name, bit in (("pmull", 1 << 4), ("crc32", 1 << 7)) if hwcap & bit}
    pytest.skip(f"no checksum kernel but the table is built for {machine}")


def kernel_choice(crc_tool, emulator=()):
    """(the kernel compute_crc32 uses, {kernel: "yes" or "no"}) by the tool's account."""
    lines = subprocess.run([*emulator, crc_tool, "kernels"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    return lines[0].removeprefix("active "), dict(line.split() for line in lines[1:])


def test_the_fastest_kernel_the_processor_has_is_used(crc_tool):
    # A build whose feature check fails silently passes every other test on the table kernel.
    active, built = kernel_choice(crc_tool)
    has = processor_kernels()
    assert {name for name, supported in built.items() if supported == "yes"} == has | {"table"}
    fastest = next(name for name in ["vpclmul", "clmul", "pmull", "crc32", "table"] if name in has | {"table"})
    assert active == fastest


# Emulated x86-64 processors that lack the wide kernel's instructions (Haswell has AVX2 but not
# VPCLMULQDQ, Cascade Lake AVX-512F but not VPCLMULQDQ), and the kernel each must get: running the
# wide one there would be a fatal SIGILL.
EMULATED_X86 = [("qemu64", "table"), ("Westmere", "clmul"), ("Haswell", "clmul"), ("Cascadelake-Server", "clmul")]


@pytest.mark.parametrize("cpu, kernel", EMULATED_X86)
def test_a_processor_without_the_instructions_gets_an_older_kernel(crc_tool, data_file, data, cpu, kernel):
    if platform.machine() != "x86_64":
        pytest.skip(f"the x86-64 kernels are not built for {platform.machine()}")
    emulator = shutil.which("qemu-x86_64-static") or shutil.which("qemu-x86_64")
    if emulator is None:
        pytest.skip("needs qemu-user (Debian: qemu-user-static) to emulate older processors")
    with open(crc_tool, "rb") as f:
        if b"__asan_init" in f.read():
            pytest.skip("an AddressSanitizer build does not run under qemu-user: its shadow memory is killed")
    emulator = (emulator, "-cpu", cpu)
    active, built = kernel_choice(crc_tool, emulator)
    assert active == kernel
    assert built["vpclmul"] == "no"
    todo = [(0, 76_601, 0), (3, 70_000, 4099), (1, 130, 0), (5, 127, 0)]
    results = run_tool(crc_tool, data_file, todo, emulator)
    assert [int(crcs["compute_crc32"], 16) for crcs in results] == [
        zlib.crc32(data[offset + split:offset + length], zlib.crc32(data[offset:offset + split]))
        for offset, length, split in todo]
