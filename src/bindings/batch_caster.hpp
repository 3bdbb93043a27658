#pragma once

// Conversions of a batch between Python objects and the engine's packed form. They accept, refuse
// and produce exactly what the standard std::vector<std::vector<float>> conversion does, and
// render the same typed signature, but skip its per-item overhead and its vector per row.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <new>
#include <vector>

#include "bindings/float_array.hpp"
#include "core/batch.hpp"
#include "core/tensor.hpp"

namespace pybind11::detail {

using StandardBatch = std::vector<std::vector<float>>;

// Python batch -> PackedBatch. Exact lists and tuples, and exact floats inside them, are read in a
// direct loop, and numpy arrays of native float32 or float64 values (2-D as the batch, 1-D as a
// row) straight from their buffers; any other batch object, row or item goes to the standard
// caster of its level. Arrays are read directly only when converting: without conversion the
// standard caster refuses float32 items, so it decides.
template <>
struct type_caster<vyn::PackedBatch> {
    PYBIND11_TYPE_CASTER(vyn::PackedBatch, make_caster<StandardBatch>::name);

    bool load(handle src, bool convert) {
        PyObject* batch = src.ptr();
        vyn::bindings::FloatArray array;
        if (convert && array.open(batch, 2)) {
            load_array(array);
            return true;
        }
        if (!exact_list_or_tuple(batch)) {
            return load_standard(src, convert);
        }
        std::vector<float>& data = value.tensor.data;
        std::vector<std::uint64_t>& sizes = value.row_sizes;
        data.clear();
        sizes.clear();
        sizes.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(batch)));
        reserve_hint(batch);
        // Sizes are read again on every step, as list iteration does: converting an item that is
        // not a float runs Python code, which may change the batch or the row.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batch); ++i) {
            // Borrowed: reading exact floats runs no Python code, so nothing can drop the row
            // meanwhile, and leaving its count alone spares a write to every row of the batch.
            PyObject* row = PySequence_Fast_GET_ITEM(batch, i);
            const std::size_t before = data.size();
            const bool loaded = exact_list_or_tuple(row) ? load_row(row, convert) : load_row_object(row, convert);
            if (!loaded) {
                return false;
            }
            sizes.push_back(data.size() - before);
        }
        value.finish();
        return true;
    }

private:
    static bool exact_list_or_tuple(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

    // Every row as wide as the array: one allocation for the values, one for the row lengths.
    void load_array(const vyn::bindings::FloatArray& array) {
        const auto rows = static_cast<std::size_t>(array.extent(0));
        const auto cols = static_cast<std::uint64_t>(array.extent(1));
        value.tensor.data.reserve(rows * cols);
        array.append_to(value.tensor.data);
        value.row_sizes.assign(rows, cols);
        value.finish();
    }

    // Room for the values the direct rows hold now, counted rather than guessed from the first
    // row: rows x first width asked a ragged batch (one wide row, many empty ones) for terabytes,
    // which the allocator may refuse or, under AddressSanitizer, report as a fatal error. The
    // count never exceeds the items Python already holds. Only a hint: converting an item may run
    // Python code that changes the rows.
    void reserve_hint(PyObject* batch) {
        std::size_t total = 0;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(batch); ++i) {
            PyObject* row = PySequence_Fast_GET_ITEM(batch, i);
            if (exact_list_or_tuple(row)) {
                total += static_cast<std::size_t>(PySequence_Fast_GET_SIZE(row));
            }
        }
        try {
            value.tensor.data.reserve(total);
        } catch (const std::bad_alloc&) {
        }
    }

    bool load_row(PyObject* row, bool convert) {
        std::vector<float>& data = value.tensor.data;
        object keep_row;
        for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(row); ++j) {
            PyObject* item = PySequence_Fast_GET_ITEM(row, j);
            if (PyFloat_CheckExact(item)) {
                // The same narrowing as the standard float conversion: double to float, nearest.
                data.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
                continue;
            }
            if (!keep_row) {
                // Python code may run from here on and drop the row: hold it, as an iterator would.
                keep_row = reinterpret_borrow<object>(row);
            }
            make_caster<float> item_caster;
            if (!item_caster.load(reinterpret_borrow<object>(item), convert)) {
                return false;
            }
            data.push_back(cast_op<float>(item_caster));
        }
        return true;
    }

    // A row that is not a list or tuple: a 1-D float array read from its buffer, anything else
    // through the standard conversion.
    bool load_row_object(PyObject* row, bool convert) {
        vyn::bindings::FloatArray array;
        if (convert && array.open(row, 1)) {
            array.append_to(value.tensor.data);
            return true;
        }
        return load_row_standard(reinterpret_borrow<object>(row), convert);
    }

    bool load_row_standard(handle row, bool convert) {
        make_caster<std::vector<float>> row_caster;
        if (!row_caster.load(row, convert)) {
            return false;
        }
        const std::vector<float>& values = row_caster;
        value.tensor.data.insert(value.tensor.data.end(), values.begin(), values.end());
        return true;
    }

    bool load_standard(handle src, bool convert) {
        make_caster<StandardBatch> batch_caster;
        if (!batch_caster.load(src, convert)) {
            return false;
        }
        value = vyn::pack_rows(cast_op<const StandardBatch&>(batch_caster));
        return true;
    }
};

// Pauses the cyclic garbage collector for its lifetime and then restores the caller's setting.
// Creating many containers in a row would otherwise start collection after collection, each also
// walking the caller's live objects; new lists of floats hold no cycle for it to find.
class CollectorPause {
public:
    CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;
    ~CollectorPause() {
        if (was_enabled_) {
            PyGC_Enable();
        }
    }

private:
    bool was_enabled_;
};

// Result tensor [rows, cols] -> a new list of rows, each a new list of floats widened exactly.
// Output only: the engine never takes a Tensor from Python.
template <>
struct type_caster<vyn::Tensor> {
    PYBIND11_TYPE_CASTER(vyn::Tensor, make_caster<StandardBatch>::name);

    bool load(handle, bool) { return false; }

    static handle cast(const vyn::Tensor& tensor, return_value_policy, handle) {
        const auto [rows, cols] = vyn::result_shape(tensor);
        // Only list and float creation happens below, which runs no Python code.
        const CollectorPause pause;
        PyObject* out = PyList_New(static_cast<Py_ssize_t>(rows));
        if (out == nullptr) {
            return handle();
        }
        const float* v = tensor.data.data();
        for (std::uint64_t r = 0; r < rows; ++r) {
            PyObject* row = PyList_New(static_cast<Py_ssize_t>(cols));
            if (row == nullptr) {
                Py_DECREF(out);  // unfilled slots are NULL, which the list's release skips
                return handle();
            }
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(r), row);
            for (std::uint64_t c = 0; c < cols; ++c) {
                PyObject* f = PyFloat_FromDouble(static_cast<double>(*v++));
                if (f == nullptr) {
                    Py_DECREF(out);
                    return handle();
                }
                PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), f);
            }
        }
        return out;
    }
};

}  // namespace pybind11::detail
