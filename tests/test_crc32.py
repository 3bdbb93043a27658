"""The section checksum, seen through the readers: a stored nonzero checksum must equal the
CRC-32 of the section's bytes, which zlib.crc32 computes independently."""

import random
import zlib

import pytest
from hypothesis import assume, given, settings
from hypothesis import strategies as st

import _vyn_core as vc
import vynfile

SECTIONS = ("metadata", "graph", "weights")

# Lengths around the 8-byte step of the table-driven loop (and the wider blocks a faster one
# might use), so that every tail length from 0 to 7 is met behind full blocks.
LENGTHS = [*range(1, 21), 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 4095, 4096, 4097, (1 << 20) + 3]


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("crc")


def section_file(directory, section, body, stored):
    """A model whose only section is `body` in `section`, with `stored` as its checksum."""
    path = directory / f"{section}.vyn"
    # Any bytes as metadata, which write_model would refuse unless they are JSON.
    path.write_bytes(vynfile.build_model(**{section: body}, **{f"{section}_checksum": stored}))
    return str(path)


def mismatch(section):
    return f"Engine Error: Failed to load model: Loader Error: {section.capitalize()} checksum mismatch"


@pytest.mark.parametrize("section", SECTIONS)
@pytest.mark.parametrize(("stored", "accepted"), [(0xCBF43926, True), (0xCBF43927, False)])
def test_catalogue_check_value(workdir, section, stored, accepted, load_error):
    path = section_file(workdir, section, b"123456789", stored)
    assert load_error(path) == (None if accepted else mismatch(section))
    if section == "metadata":
        info = vc.ModelLoader.inspect_model(path)
        if accepted:
            assert info["metadata"] == "123456789"
        else:
            assert info == {"error": "Loader Error: Metadata checksum mismatch"}


@pytest.mark.parametrize("length", LENGTHS)
def test_zlib_checksum_accepted_and_one_bit_off_refused(workdir, length, load_error):
    body = random.Random(length).randbytes(length)
    crc = zlib.crc32(body)
    assert load_error(section_file(workdir, "weights", body, crc)) is None
    for bit in (0, 31):
        assert load_error(section_file(workdir, "weights", body, crc ^ (1 << bit))) == mismatch("weights")


@settings(max_examples=200, deadline=None)
@given(
    section=st.sampled_from(SECTIONS),
    body=st.binary(min_size=1, max_size=4096),
    wrong=st.integers(min_value=1, max_value=0xFFFFFFFF),
)
def test_random_sections_against_zlib(workdir, section, body, wrong, load_error):
    crc = zlib.crc32(body)
    assume(wrong != crc)
    assert load_error(section_file(workdir, section, body, crc)) is None
    assert load_error(section_file(workdir, section, body, wrong)) == mismatch(section)
