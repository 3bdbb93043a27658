#pragma once

#include <cstdint>
#include <vector>

namespace vyn {

// A flat run of floats plus a shape; element (r, c) of a [rows, cols] tensor is data[r * cols + c].
struct Tensor {
    std::vector<float> data;
    std::vector<std::uint64_t> shape;

    Tensor() = default;
    explicit Tensor(std::vector<std::uint64_t> dims) : shape(std::move(dims)) {}
};

}  // namespace vyn
