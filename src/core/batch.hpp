#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tensor.hpp"

namespace vyn {

// A batch packed for a run: every row's values back to back in one tensor of shape
// [rows, values in the first row], plus each row's own length for the width check.
// Whoever fills it appends values and row lengths, then calls finish().
struct PackedBatch {
    Tensor tensor;
    std::vector<std::uint64_t> row_sizes;

    std::size_t rows() const { return row_sizes.size(); }

    // Sets the shape from the rows appended so far: [rows, first row's length], [0, 0] when empty.
    void finish();
};

// Packs a batch held as one vector per row.
PackedBatch pack_rows(const std::vector<std::vector<float>>& rows);

// The [rows, cols] of a result tensor, checked to hold that many values.
struct RowShape {
    std::uint64_t rows;
    std::uint64_t cols;
};
RowShape result_shape(const Tensor& tensor);

// Splits a result tensor [rows, cols] back into one vector per row.
std::vector<std::vector<float>> unpack_rows(const Tensor& tensor);

}  // namespace vyn
