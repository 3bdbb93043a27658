#pragma once

// Read access to numpy arrays of floats without numpy: the array type is recognised by name and
// its values are read through the buffer protocol, so the module neither builds against numpy nor
// needs it at run time.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/checkpoint.hpp"

namespace vyn::bindings {

// numpy's array type is a static type named "numpy.ndarray". A subclass is another type, and a
// class written in Python is a heap type whose tp_name holds no module, so neither passes.
inline bool is_exact_ndarray(PyObject* obj) {
    const PyTypeObject* type = Py_TYPE(obj);
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// The element type of a buffer format when it is float32 ('f') or float64 ('d') in this
// machine's byte order, else 0. numpy writes "f" for aligned data and "=f" for unaligned data;
// "<f" or ">f" name an order, which is native only when it is this machine's.
inline char native_float_code(const char* format) {
    if (format == nullptr) {
        return 0;
    }
    const char native_order = PY_LITTLE_ENDIAN ? '<' : '>';
    if (*format == '@' || *format == '=' || *format == native_order) {
        ++format;
    }
    return (format[0] == 'f' || format[0] == 'd') && format[1] == '\0' ? format[0] : 0;
}

// An exact numpy.ndarray of native float32 or float64 values with a given number of dimensions,
// held open for reading. Any layout: strides in bytes, negative or zero, data possibly unaligned
// or read-only.
class FloatArray {
public:
    FloatArray() = default;
    FloatArray(const FloatArray&) = delete;
    FloatArray& operator=(const FloatArray&) = delete;
    ~FloatArray() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }

    // Opens obj if it is such an array with `ndim` dimensions. False for anything else, with no
    // Python error left set; no Python code runs either way.
    bool open(PyObject* obj, int ndim) {
        if (!is_exact_ndarray(obj)) {
            return false;
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();  // a dtype the buffer protocol cannot describe: the standard conversion decides
            return false;
        }
        code_ = native_float_code(view_.format);
        const Py_ssize_t size = code_ == 'f' ? 4 : 8;
        if (code_ == 0 || view_.itemsize != size || view_.ndim != ndim) {
            PyBuffer_Release(&view_);
            return false;
        }
        return true;
    }

    Py_ssize_t extent(int dim) const { return view_.shape[dim]; }

    // Appends the values of a 2-D array row after row, or of a 1-D array, narrowed to float32;
    // the checkpoint is called between blocks of rows. The open view keeps numpy from resizing
    // the array meanwhile.
    void append_to(std::vector<float>& out, const vyn::Checkpoint& checkpoint) const {
        const char* base = static_cast<const char*>(view_.buf);
        const Py_ssize_t item = view_.itemsize;
        if (view_.ndim == 1) {
            append_row(out, base, view_.shape[0], view_.strides[0]);
            return;
        }
        const Py_ssize_t cols = view_.shape[1];
        const Py_ssize_t row_stride = view_.strides[0];
        const bool back_to_back = view_.strides[1] == item && row_stride == cols * item;
        const auto rows = static_cast<std::uint64_t>(view_.shape[0]);
        vyn::for_each_block(rows, vyn::kCheckpointRows, checkpoint, [&](std::uint64_t begin, std::uint64_t end) {
            const auto first = static_cast<Py_ssize_t>(begin);
            const auto count = static_cast<Py_ssize_t>(end - begin);
            if (back_to_back) {
                append_row(out, base + first * row_stride, count * cols, item);  // one run of values
                return;
            }
            for (Py_ssize_t r = first; r < first + count; ++r) {
                append_row(out, base + r * row_stride, cols, view_.strides[1]);
            }
        });
    }

private:
    void append_row(std::vector<float>& out, const char* p, Py_ssize_t n, Py_ssize_t stride) const {
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(n));
        float* dst = out.data() + at;
        if (code_ == 'f') {
            copy_values<float>(dst, p, n, stride);
        } else {
            copy_values<double>(dst, p, n, stride);
        }
    }

    // The same narrowing as the standard float conversion: static_cast<float>, round to nearest,
    // out of range to infinity. Values are read with memcpy because numpy allows unaligned data.
    template <typename T>
    static void copy_values(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride) {
        // Dense values get a loop with a constant stride, which the compiler vectorises.
        if (stride == static_cast<Py_ssize_t>(sizeof(T))) {
            narrow_values<T>(dst, p, n, sizeof(T));
        } else {
            narrow_values<T>(dst, p, n, stride);
        }
    }

    template <typename T>
    static void narrow_values(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            T v;
            std::memcpy(&v, p + i * stride, sizeof v);
            dst[i] = static_cast<float>(v);
        }
    }

    Py_buffer view_{};
    char code_ = 0;
};

}  // namespace vyn::bindings
