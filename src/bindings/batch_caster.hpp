#pragma once

// Conversions of a batch between Python objects and the engine's packed form. They accept, refuse
// and produce exactly what the standard std::vector<std::vector<float>> conversion does, and
// render the same typed signature, but skip its per-item overhead and its vector per row. Both
// check for signals now and then, so that Ctrl-C ends a long conversion or result build.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <new>
#include <vector>

#include "bindings/float_array.hpp"
#include "bindings/signals.hpp"
#include "core/batch.hpp"
#include "core/checkpoint.hpp"
#include "core/tensor.hpp"

namespace pybind11::detail {

using StandardBatch = std::vector<std::vector<float>>;

// Python batch -> PackedBatch. Exact lists and tuples, and exact floats inside them, are read in a
// direct loop, and numpy arrays of native float32 or float64 values (2-D as the batch, 1-D as a
// row) straight from their buffers; any other batch object, row or item goes to the standard
// caster of its level. Arrays are read directly only when converting: without conversion the
// standard caster refuses float32 items, so it decides. Items are converted as the standard float
// conversion does, except that an exception other than a refusal propagates (load_item).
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
        std::uint64_t since_check = 0;  // rows and items converted since signals were last checked
        // Sizes are read again on every step, as list iteration does: converting an item that is
        // not a float, or a signal handler, runs Python code, which may change the batch or the row.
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
            // Between rows nothing borrowed is held: the batch belongs to the call's arguments.
            since_check += 1 + sizes.back();
            if (since_check >= kUnitsPerSignalCheck) {
                since_check = 0;
                vyn::bindings::check_signals();
            }
        }
        value.finish();
        return true;
    }

private:
    // Rows plus items converted between two checks for signals: about 24,000 rows of ten values.
    static constexpr std::uint64_t kUnitsPerSignalCheck = std::uint64_t{1} << 18;

    static bool exact_list_or_tuple(PyObject* o) { return PyList_CheckExact(o) || PyTuple_CheckExact(o); }

    // Every row as wide as the array: one allocation for the values, one for the row lengths.
    void load_array(const vyn::bindings::FloatArray& array) {
        const auto rows = static_cast<std::size_t>(array.extent(0));
        const auto cols = static_cast<std::uint64_t>(array.extent(1));
        value.tensor.data.reserve(rows * cols);
        array.append_to(value.tensor.data, vyn::bindings::signal_checkpoint);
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
        // In chunks, with a check for signals between them, so that one long row is checked too.
        for (Py_ssize_t start = 0; start < PySequence_Fast_GET_SIZE(row); start += kUnitsPerSignalCheck) {
            if (start != 0) {
                hold(keep_row, row);
                vyn::bindings::check_signals();
            }
            Py_ssize_t stop = chunk_stop(row, start);
            for (Py_ssize_t j = start; j < stop; ++j) {
                PyObject* item = PySequence_Fast_GET_ITEM(row, j);
                if (PyFloat_CheckExact(item)) {
                    // The same narrowing as the standard float conversion: double to float, nearest.
                    data.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
                    continue;
                }
                hold(keep_row, row);
                float converted;
                if (!load_item(item, convert, converted)) {
                    return false;
                }
                data.push_back(converted);
                stop = chunk_stop(row, start);  // the conversion ran Python code, which may resize the row
            }
        }
        return true;
    }

    static Py_ssize_t chunk_stop(PyObject* row, Py_ssize_t start) {
        return std::min(PySequence_Fast_GET_SIZE(row), start + static_cast<Py_ssize_t>(kUnitsPerSignalCheck));
    }

    // Python code may run from here on (a conversion, a signal handler) and drop the row: it is
    // held, as an iterator would hold it.
    static void hold(object& keep, PyObject* row) {
        if (!keep) {
            keep = reinterpret_borrow<object>(row);
        }
    }

    // An item that is not an exact float, converted as the standard float conversion does:
    // PyFloat_AsDouble, and after a failure one more try through PyNumber_Float. That conversion
    // clears whatever the item raised, though, which swallowed a KeyboardInterrupt raised inside
    // a slow __float__ and called __float__ again; here only a refusal is cleared.
    static bool load_item(PyObject* item, bool convert, float& out) {
        if (!convert && !PyFloat_Check(item) && !PyLong_Check(item)) {
            return false;
        }
        double v = PyFloat_AsDouble(item);
        if (PyErr_Occurred() != nullptr) {
            clear_refusal();
            if (!convert || PyNumber_Check(item) == 0) {
                return false;
            }
            const object number = reinterpret_steal<object>(PyNumber_Float(item));
            if (!number) {
                clear_refusal();
                return false;
            }
            v = PyFloat_AS_DOUBLE(number.ptr());  // PyNumber_Float returns floats only
        }
        out = static_cast<float>(v);
        return true;
    }

    // A refusal (TypeError, ValueError, OverflowError) is cleared, for the caller to report the
    // arguments as incompatible, as the standard conversion does; any other exception
    // (KeyboardInterrupt, SystemExit, MemoryError, ...) propagates as it is.
    static void clear_refusal() {
        if (PyErr_ExceptionMatches(PyExc_TypeError) == 0 && PyErr_ExceptionMatches(PyExc_ValueError) == 0 &&
            PyErr_ExceptionMatches(PyExc_OverflowError) == 0) {
            throw error_already_set();
        }
        PyErr_Clear();
    }

    // A row that is not a list or tuple: a 1-D float array read from its buffer, anything else
    // through the standard conversion.
    bool load_row_object(PyObject* row, bool convert) {
        vyn::bindings::FloatArray array;
        if (convert && array.open(row, 1)) {
            array.append_to(value.tensor.data, {});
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
// Output only: the engine never takes a Tensor from Python. Signal handlers run between blocks of
// rows; a failure, theirs or an exhausted memory, propagates as it is (MemoryError), rather than
// as the library's "Unable to convert function return value".
template <>
struct type_caster<vyn::Tensor> {
    PYBIND11_TYPE_CASTER(vyn::Tensor, make_caster<StandardBatch>::name);

    bool load(handle, bool) { return false; }

    static handle cast(const vyn::Tensor& tensor, return_value_policy, handle) {
        // Plain variables: the lambda below captures them, and C++17 lambdas cannot capture a
        // structured binding.
        const vyn::RowShape shape = vyn::result_shape(tensor);
        const std::uint64_t rows = shape.rows, cols = shape.cols;
        // Only list and float creation happens below, and the signal handlers: those may run
        // Python code, but new lists of floats hold no cycle for a collection to find.
        const CollectorPause pause;
        object out = reinterpret_steal<object>(PyList_New(static_cast<Py_ssize_t>(rows)));
        if (!out) {
            throw error_already_set();
        }
        // A signal handler could reach the list through the collector (gc.get_objects()) and read
        // its unfilled slots, which are NULL: a list of more than one block is untracked until it
        // is full. (Tracking costs as much as a small result's checkpoints; smaller ones skip it.)
        const bool untracked = rows > vyn::kCheckpointRows;
        if (untracked) {
            PyObject_GC_UnTrack(out.ptr());
        }
        const float* values = tensor.data.data();
        vyn::for_each_block(rows, vyn::kCheckpointRows, vyn::bindings::signal_checkpoint,
                            [&](std::uint64_t begin, std::uint64_t end) {
                                for (std::uint64_t r = begin; r < end; ++r) {
                                    set_row(out, r, values + r * cols, cols);
                                }
                            });
        if (untracked) {
            PyObject_GC_Track(out.ptr());
        }
        return out.release();
    }

private:
    // Unfilled slots are NULL, which the list's release skips.
    static void set_row(object& out, std::uint64_t r, const float* v, std::uint64_t cols) {
        PyObject* row = PyList_New(static_cast<Py_ssize_t>(cols));
        if (row == nullptr) {
            fail_releasing(out);
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(r), row);
        for (std::uint64_t c = 0; c < cols; ++c) {
            PyObject* f = PyFloat_FromDouble(static_cast<double>(v[c]));
            if (f == nullptr) {
                fail_releasing(out);
            }
            PyList_SET_ITEM(row, static_cast<Py_ssize_t>(c), f);
        }
    }

    // Memory ran out: the rows built so far are released before the MemoryError is raised, since
    // raising it takes memory too; otherwise that could fail in turn and chain a second error.
    [[noreturn]] static void fail_releasing(object& out) {
        {
            const error_scope pending;  // the MemoryError, kept aside while the lists are freed
            out = object();
        }
        throw error_already_set();
    }
};

}  // namespace pybind11::detail
