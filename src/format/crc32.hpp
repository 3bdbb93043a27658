#pragma once

#include <cstdint>

namespace vyn {

// Standard CRC-32 (reflected polynomial 0xEDB88320, init and final xor 0xFFFFFFFF), the one
// zlib.crc32 computes. `previous` is the CRC-32 of the bytes that come before `data`, so that a
// checksum can be carried from one block to the next: compute_crc32(b, n, compute_crc32(a, m))
// is the CRC-32 of a followed by b, as zlib.crc32(b, zlib.crc32(a)) is.
std::uint32_t compute_crc32(const std::uint8_t* data, std::uint64_t length, std::uint32_t previous = 0);

}  // namespace vyn
