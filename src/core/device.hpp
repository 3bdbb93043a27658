#pragma once

#include <cstdint>

namespace vyn {

// The device an engine is created for. Recorded and reported; all computation runs on the CPU.
enum class Device : std::int32_t {
    CPU = 0,
    CUDA = 1,
    AUTO = 2,
};

// Every device with its name, as Python and the model description spell it.
struct DeviceName {
    Device device;
    const char* name;
};
inline constexpr DeviceName kDeviceNames[] = {{Device::CPU, "CPU"}, {Device::CUDA, "CUDA"}, {Device::AUTO, "AUTO"}};

// A value outside the enumeration, which only a cast can make, reads as AUTO.
constexpr const char* device_name(Device device) {
    for (const DeviceName& d : kDeviceNames) {
        if (d.device == device) {
            return d.name;
        }
    }
    return device_name(Device::AUTO);
}

}  // namespace vyn
