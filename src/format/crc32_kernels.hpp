#pragma once

// The ways compute_crc32 can run, for the checksum tool that tests and times them side by side.
// Each advances the CRC register (the value before the final inversion) over `length` bytes;
// compute_crc32 starts the register at 0xFFFFFFFF and inverts the result.

#include <cstdint>
#include <vector>

namespace vyn::crc32_kernels {

using Update = std::uint32_t (*)(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length);

struct Kernel {
    const char* name;
    // Whether this processor has the kernel's instructions, asked of the processor (x86-64) or the
    // operating system (aarch64) directly.
    bool (*supported)();
    // Call only when supported() is true.
    Update update;
};

// Table lookups, eight bytes per step; runs everywhere.
std::uint32_t update_table(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length);

// The kernels built for this architecture, fastest first, the table last. x86-64: "vpclmul"
// (VPCLMULQDQ folding, 256 bits at a time, with AVX2), "clmul" (PCLMULQDQ folding, eight 128-bit
// lanes). aarch64: "pmull" (PMULL folding, the CRC-32 instructions for the rest), "crc32" (the
// CRC-32 instructions alone).
std::vector<Kernel> all();

// compute_crc32 by `update`: the CRC-32 of the bytes before `data` (`previous`) continued over
// `length` more bytes.
std::uint32_t continue_crc32(Update update, const std::uint8_t* data, std::uint64_t length, std::uint32_t previous);

// The name of the kernel compute_crc32 uses: the first of all() this processor supports.
const char* active_kernel();

}  // namespace vyn::crc32_kernels
