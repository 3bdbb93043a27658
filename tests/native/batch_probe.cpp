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
py::tuple packed(const std::vector<float>& values, const std::vector<std::uint64_t>& sizes) {
    return py::make_tuple(py::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)),
                          sizes);
}

}  // namespace

PYBIND11_MODULE(_vyn_batch_probe, m) {
    m.def(
        "converted", [](const vyn::PackedBatch& batch) { return packed(batch.tensor.data, batch.row_sizes); },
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
            return packed(values, sizes);
        },
        py::arg("inputs"), "The batch as the library's generic conversion converts it, in the same form");
}
