// A test-only extension, built beside the module and never installed: the module's batch
// conversion and the binding library's generic one side by side, each returning what it made of a
// batch, so that tests can compare the two value for value on any batch.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "bindings/batch_caster.hpp"

namespace py = pybind11;

namespace {

// The values as float32 bytes, and each row's length.
py::tuple packed(const float* values, std::size_t count, const std::vector<std::uint64_t>& sizes) {
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(values), count * sizeof(float)), sizes);
}

py::tuple packed(const vyn::PackedBatch& batch) {
    std::vector<std::uint64_t> sizes(batch.rows());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sizes[i] = batch.row_size(i);
    }
    const vyn::TensorView values = batch.values();
    return packed(values.data, values.size, sizes);
}

}  // namespace

PYBIND11_MODULE(_vyn_batch_probe, m) {
    m.def(
        "converted", [](const vyn::bindings::Batch& batch) { return packed(batch.packed); },
        py::arg("inputs"), "The batch as Engine.run converts it: (float32 values, row lengths)");
    m.def(
        "generic",
        [](const std::vector<std::vector<float>>& rows) {
            std::vector<float> values;
            std::vector<std::uint64_t> sizes;
            for (const auto& row : rows) {
                values.insert(values.end(), row.begin(), row.end());
                sizes.push_back(row.size());
            }
            return packed(values.data(), values.size(), sizes);
        },
        py::arg("inputs"), "The batch as the library's generic conversion converts it, in the same form");
}
