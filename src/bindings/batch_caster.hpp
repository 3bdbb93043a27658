#pragma once

// Conversions of a batch between Python objects and the engine's packed form. They accept, refuse
// and produce what the standard std::vector<std::vector<float>> conversion does, but for sets,
// which it took in hash order, for plain iterators, which it refused, and for an item's own
// exceptions, which it turned into refusals;
// they render the same typed signature, but skip its per-item overhead and its vector per row.
// Both check for signals now and then, so that Ctrl-C ends a long conversion or result build.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <vector>

#include "base/checkpoint.hpp"
#include "base/pacing.hpp"
#include "bindings/batch_reader.hpp"
#include "bindings/bounded_call.hpp"
#include "bindings/signals.hpp"
#include "core/batch.hpp"
#include "core/tensor.hpp"

namespace pybind11::detail {

using StandardBatch = std::vector<std::vector<float>>;

// Python batch -> Batch, read by read_batch (batch_reader.hpp), with the typed signature of the
// library's generic std::vector<std::vector<float>> conversion. The caster lives as long as the
// call, and with it the Batch and any array it lends. A refusal goes through refuse_call
// (bounded_call.hpp), which ends a call of a bounded function with its whole TypeError, its last
// line the refused value's for a large batch. A large refused batch is never left for another
// overload to try, which is sound only for functions of one overload, and def_bounded demands
// exactly that.
template <>
struct type_caster<vyn::bindings::Batch> {
    PYBIND11_TYPE_CASTER(vyn::bindings::Batch, make_caster<StandardBatch>::name);

    bool load(handle src, bool convert) {
        try {
            return vyn::bindings::read_batch(src.ptr(), convert, value) || vyn::bindings::refuse_call(src.ptr());
        } catch (const vyn::bindings::BatchRefusal& e) {
            vyn::bindings::refuse_call(src.ptr(), e.what());
            throw;
        }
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
        const bool untracked = rows > vyn::kResultListRows;
        if (untracked) {
            PyObject_GC_UnTrack(out.ptr());
        }
        const float* values = tensor.data.data();
        vyn::for_each_block(rows, vyn::kResultListRows, vyn::bindings::signal_checkpoint,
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
