#pragma once

// Engine.run_into(inputs, out): the run's results written into memory the caller provides, such
// as a numpy float32 array, with no Python object made per row. The batch is converted first,
// exactly as for run; only then is out's buffer taken, so no conversion code runs while it is
// held. It is held until the call returns, so that a signal handler run between blocks of rows
// cannot resize or free it (exporters refuse while a buffer is exported), and it is written only
// once the whole run has succeeded: a refusal or a failure leaves it as it was. numpy alone frees
// an array's memory under an export (resize(refcheck=False), __setstate__): a numpy array that out
// is, or whose memory a memoryview out shows, is watched as a lent batch is, and compared at every
// checkpoint of the run and once more before out is written.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "bindings/batch_reader.hpp"
#include "bindings/batch_refusal.hpp"
#include "bindings/numeric_array.hpp"
#include "bindings/signals.hpp"
#include "core/batch.hpp"
#include "core/engine.hpp"

namespace vyn::bindings {

namespace run_into_detail {

// A shape as Python shows a tuple: (4, 3), (12,), ().
inline std::string shape_text(const Py_ssize_t* shape, int ndim) {
    std::string text = "(";
    for (int i = 0; i < ndim; ++i) {
        text += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return text + (ndim == 1 ? ",)" : ")");
}

// The struct-module format of single floats in this machine's byte order: "f", or "f" after a
// byte-order character that means native or names this machine's order.
inline bool is_native_float32(const char* format) {
    if (format == nullptr) {
        return false;  // a buffer without a format holds bytes
    }
    const char order = format[0];
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const bool native = order == '@' || order == '=' || order == '>' || order == '!';
#else
    const bool native = order == '@' || order == '=' || order == '<';
#endif
    return std::strcmp(native ? format + 1 : format, "f") == 0;
}

// out's buffer, taken once and released when the call ends, on every path.
class OutBuffer {
public:
    explicit OutBuffer(PyObject* out) {
        if (!PyObject_CheckBuffer(out) || PyObject_GetBuffer(out, &view_, PyBUF_RECORDS_RO) != 0) {
            // An exporter's own refusal (numpy's of an object array, say) says less than this one;
            // what is not an Exception (KeyboardInterrupt) passes as it is.
            if (PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception)) {
                throw pybind11::error_already_set();
            }
            PyErr_Clear();
            throw pybind11::type_error(std::string("out must be a writable float32 buffer, such as a numpy array of "
                                                   "dtype float32; got ") +
                                       quoted_name(Py_TYPE(out)->tp_name));
        }
    }
    OutBuffer(const OutBuffer&) = delete;
    OutBuffer& operator=(const OutBuffer&) = delete;
    ~OutBuffer() { PyBuffer_Release(&view_); }

    // Writable float32 values in native byte order, row after row.
    void require_float32() const {
        if (view_.readonly) {
            throw pybind11::type_error("out is read-only; run_into writes its results there");
        }
        if (view_.itemsize != 4 || !is_native_float32(view_.format)) {
            throw pybind11::type_error(std::string("out holds items of format '") +
                                       quoted_name(view_.format ? view_.format : "B") + "' (" +
                                       std::to_string(view_.itemsize) +
                                       (view_.itemsize == 1 ? " byte" : " bytes") +
                                       "); run_into writes float32 in native byte order (format 'f')");
        }
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            throw pybind11::type_error("out is not C-contiguous; run_into writes its results row after row");
        }
    }

    // out must hold the results as rows ([rows, cols]) or flat ([rows * cols], as array.array and
    // a memoryview cast to 'f' are). An empty batch has no width to give: any two-dimensional out
    // without rows takes it, and so does an empty flat one.
    void require_shape(const RowShape& result) const {
        const int ndim = view_.ndim;
        const Py_ssize_t* shape = view_.shape;
        const std::uint64_t rows = result.rows, cols = result.cols;
        const auto dim = [&](int i) { return static_cast<std::uint64_t>(shape[i]); };
        const bool fits = ndim == 2   ? dim(0) == rows && (dim(1) == cols || rows == 0)
                          : ndim == 1 ? (cols == 0 ? dim(0) == 0 : dim(0) % cols == 0 && dim(0) / cols == rows)
                                      : false;
        if (fits) {
            return;
        }
        const std::string needed =
            rows == 0 ? "no rows, such as (0, 3) or (0,)"
                      : "(" + std::to_string(rows) + ", " + std::to_string(cols) + ") or, flat, (" +
                            std::to_string(rows * cols) + ",)";
        throw pybind11::value_error("out has shape " + shape_text(shape, ndim) + "; the batch of " +
                                    std::to_string(rows) + (rows == 1 ? " row" : " rows") + " needs " + needed);
    }

    // Where the results go: float32 values, but possibly at any address (numpy exports an
    // unaligned array as '=f'), so written only by memcpy unless aligned() says otherwise.
    void* data() const { return view_.buf; }
    bool aligned() const { return reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(float) == 0; }

    // Whether out shares memory with the values a run reads: by address, so two mappings of one
    // file look disjoint.
    bool overlaps(const TensorView& values) const {
        const auto begin = reinterpret_cast<std::uintptr_t>(view_.buf);
        const auto end = begin + static_cast<std::uintptr_t>(view_.len);
        const auto read = reinterpret_cast<std::uintptr_t>(values.data);
        return begin < read + values.size * sizeof(float) && read < end;
    }

    // Notes in `watch` the numpy array whose memory out is, if any: out itself, or the array a
    // memoryview shows. The other exporters of the standard library (array.array, bytearray, mmap)
    // refuse to resize or free their memory while its buffer is held.
    void watch(ArrayWatch& watch) const {
        PyObject* exporter = view_.obj;
        if (exporter == nullptr) {
            return;
        }
        if (is_ndarray(exporter)) {
            watch.watch(exporter);
        } else if (PyMemoryView_Check(exporter)) {
            watch.watch_bases(PyMemoryView_GET_BASE(exporter));
        }
    }

private:
    Py_buffer view_{};
};

}  // namespace run_into_detail

// The rows written. The batch stays in its argument conversion, a lent array open, until the call
// returns.
inline std::uint64_t run_into(Engine& engine, const Batch& inputs, const pybind11::handle& out) {
    const run_into_detail::OutBuffer buffer(out.ptr());
    buffer.require_float32();
    const TensorView values = inputs.packed.values();
    ChainRun run(values);
    const RowShape shape = engine.plan_run(inputs.packed, run) ? run.result() : RowShape{0, 0};
    buffer.require_shape(shape);
    if (shape.rows == 0) {
        return 0;
    }
    if (!run.may_stop() && buffer.aligned() && !buffer.overlaps(values)) {
        // Nothing ends a run this short once it has begun, no Python code runs until it returns,
        // and out is not what it reads: the results go straight there.
        run.into(static_cast<float*>(buffer.data()), inputs.checkpoint());
        return shape.rows;
    }
    // Otherwise the results are computed aside and copied in once complete: Ctrl-C may end a longer
    // run between its blocks, and a handler run there may free or reshape out, which is watched
    // until the copy; a run must not write what it has still to read (out may be a view of a lent
    // array); and an unaligned out is written by memcpy alone. The run writes every value, so the
    // memory is not filled first.
    // A change of out ends the call with the reader's RuntimeError, before anything is written to
    // its old memory or its new.
    ArrayWatch out_watch;
    buffer.watch(out_watch);
    const vyn::Checkpoint checkpoint = [&] {
        inputs.checkpoint()();
        out_watch.check_unchanged();
    };
    const std::unique_ptr<float[]> result(new float[shape.rows * shape.cols]);
    run.into(result.get(), checkpoint);
    out_watch.check_unchanged();
    std::memcpy(buffer.data(), result.get(), shape.rows * shape.cols * sizeof(float));
    return shape.rows;
}

}  // namespace vyn::bindings
