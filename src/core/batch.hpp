#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/tensor.hpp"

namespace vyn {

// Values a run reads where they lie: `size` floats at `data`, described by `shape`.
struct TensorView {
    const float* data;
    std::uint64_t size;
    const std::uint64_t* shape;
    std::size_t dims;

    TensorView(const Tensor& t) : data(t.data.data()), size(t.data.size()), shape(t.shape.data()), dims(t.shape.size()) {}
    TensorView(const float* values, std::uint64_t count, const std::vector<std::uint64_t>& dimensions)
        : data(values), size(count), shape(dimensions.data()), dims(dimensions.size()) {}
};

// A batch packed for a run: every row's values back to back, in one tensor of shape
// [rows, values in the first row], plus each row's own length for the width check. The values
// are the tensor's own, or lie in memory that the caller lends for as long as the batch is used
// (a float32 array's); rows of one width (an array's) keep no lengths.
// Whoever fills it appends values and row lengths, then calls finish(), or calls rows_of().
struct PackedBatch {
    Tensor tensor;
    std::vector<std::uint64_t> row_sizes;  // empty when every row is as long as the first

    std::size_t rows() const { return tensor.shape.empty() ? 0 : tensor.shape[0]; }
    // The length of row i < rows().
    std::uint64_t row_size(std::size_t i) const { return row_sizes.empty() ? tensor.shape[1] : row_sizes[i]; }
    // Whether the rows' lengths may differ from the first one's.
    bool ragged() const { return !row_sizes.empty(); }
    // Whether the values lie in memory the caller lends.
    bool lent() const { return lent_ != nullptr; }
    TensorView values() const { return lent_ != nullptr ? TensorView(lent_, lent_size_, tensor.shape) : TensorView(tensor); }

    // Sets the shape from the rows appended so far: [rows, first row's length], [0, 0] when empty.
    void finish();
    // `rows` rows of `cols` values each: those appended to the tensor, or, given `lent`, the
    // rows * cols values there.
    void rows_of(std::uint64_t rows, std::uint64_t cols, const float* lent = nullptr);

private:
    const float* lent_ = nullptr;
    std::uint64_t lent_size_ = 0;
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
