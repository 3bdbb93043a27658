#pragma once

// The two ways compute_crc32 can run, for the checksum tool that tests and times them side by
// side. Each advances the CRC register (the value before the final inversion) over `length`
// bytes; compute_crc32 starts the register at 0xFFFFFFFF and inverts the result.

#include <cstdint>

namespace vyn::crc32_kernels {

// Table lookups, eight bytes per step; runs everywhere.
std::uint32_t update_table(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length);

// True when this processor can run update_clmul.
bool clmul_supported();

// Carry-less multiplication folding (x86-64 PCLMULQDQ), the table for what is left over.
// Call only when clmul_supported() is true.
std::uint32_t update_clmul(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length);

// The kernel compute_crc32 uses on this processor: "clmul" or "table".
const char* active_kernel();

}  // namespace vyn::crc32_kernels
