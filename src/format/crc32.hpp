#pragma once

#include <cstdint>

namespace vyn {

// Standard CRC-32 (reflected polynomial 0xEDB88320, init and final xor 0xFFFFFFFF), the one
// zlib.crc32 computes.
std::uint32_t compute_crc32(const std::uint8_t* data, std::uint64_t length);

}  // namespace vyn
