#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.hpp"

namespace vyn {

// A batch already packed the way a run packs it: every row's values back to back in one tensor
// of shape [rows, values in the first row], plus each row's own length for the width check.
// The Python binding fills it straight from the caller's lists, with no allocation per row.
struct PackedBatch {
    Tensor tensor;
    std::vector<std::uint64_t> row_sizes;

    std::size_t rows() const { return row_sizes.size(); }
};

}  // namespace vyn
