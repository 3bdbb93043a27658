#pragma once

#include <cstdint>

namespace vyn {

// The device an engine is created for. Recorded and reported; all computation runs on the CPU.
enum class Device : std::int32_t {
    CPU = 0,
    CUDA = 1,
    AUTO = 2,
};

}  // namespace vyn
