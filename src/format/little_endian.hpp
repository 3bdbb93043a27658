#pragma once

#include <cstdint>

namespace vyn {

// The unsigned 32-bit value stored little-endian at `p`, whatever the host's byte order.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace vyn
