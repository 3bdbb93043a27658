/*
 * Packs rows of floats back to back for a run and splits a result tensor into rows again. finish()
 * derives the shape from the lengths already appended, while rows_of() takes it from the caller
 * and drops them.
 */
#include "core/batch.hpp"

#include <stdexcept>

namespace vyn {

void PackedBatch::finish() {
    const std::uint64_t n = row_sizes.size();
    // Only the first length counts here: lengths {3, 2} give shape [2, 3], and the shorter row
    // stays visible in row_sizes.
    tensor.shape = {n, n == 0 ? 0 : row_sizes.front()};
    lent_ = nullptr;
}

void PackedBatch::rows_of(std::uint64_t rows, std::uint64_t cols, const float* lent) {
    row_sizes.clear();
    tensor.shape = {rows, rows == 0 ? 0 : cols};
    lent_ = lent;
    lent_size_ = lent != nullptr ? rows * cols : 0;
}

PackedBatch pack_rows(const std::vector<std::vector<float>>& rows) {
    PackedBatch batch;
    std::size_t total = 0;
    for (const auto& row : rows) {
        total += row.size();
    }
    batch.tensor.data.reserve(total);
    batch.row_sizes.reserve(rows.size());
    for (const auto& row : rows) {
        batch.tensor.data.insert(batch.tensor.data.end(), row.begin(), row.end());
        batch.row_sizes.push_back(row.size());
    }
    batch.finish();
    return batch;
}

RowShape result_shape(const Tensor& tensor) {
    const std::uint64_t rows = tensor.shape.at(0);
    const std::uint64_t cols = tensor.shape.at(1);
    // Dividing avoids an overflow of rows * cols: 10 values in 4 columns fill 2 rows, so 3 are
    // refused.
    if (cols != 0 && tensor.data.size() / cols < rows) {
        throw std::out_of_range("result tensor holds fewer values than its shape");
    }
    return {rows, cols};
}

std::vector<std::vector<float>> unpack_rows(const Tensor& tensor) {
    const auto [rows, cols] = result_shape(tensor);
    std::vector<std::vector<float>> out;
    out.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const float* begin = tensor.data.data() + r * cols;
        out.emplace_back(begin, begin + cols);
    }
    return out;
}

}  // namespace vyn
