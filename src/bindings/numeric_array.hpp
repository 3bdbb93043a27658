#pragma once

// Read access to numpy arrays without numpy: the array type is recognised by name and its values
// are read through the buffer protocol, so the module neither builds against numpy nor needs it at
// run time.

#include <pybind11/pybind11.h>

#include <algorithm>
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

// An IEEE half-precision value widened exactly, as float() of numpy's float16 scalar and a
// narrowing to float32 give it: NaNs keep their payload and come out quiet. Without branches on the
// value, apart from infinities and NaNs: its exponent and mantissa, moved into place, make a float
// 2^112 times too small (a subnormal for a subnormal half), which one multiplication rescales.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t magnitude = static_cast<std::uint32_t>(h & 0x7fffu) << 13;
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    constexpr std::uint32_t kInfinity = 0x1fu << 23;  // the half's exponent of all ones, moved into place
    std::uint32_t bits;
    if (magnitude >= kInfinity) {
        bits = magnitude | 0x70000000u | (magnitude != kInfinity ? 0x00400000u : 0u);
    } else {
        float scaled;
        std::memcpy(&scaled, &magnitude, sizeof scaled);
        scaled *= 0x1p112f;
        std::memcpy(&bits, &scaled, sizeof bits);
    }
    bits |= sign;
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// How the values of each dtype become float32: the value an element's float() gives (a double),
// narrowed. That is what converting the array item by item gave: integer -> double -> float, long
// double -> double -> float. Exact for float16, bool and the float types up to double.
template <typename T>
struct Number {
    using Storage = T;
    static float narrow(T v) { return static_cast<float>(static_cast<double>(v)); }
};
struct Bool {
    using Storage = std::uint8_t;
    static float narrow(std::uint8_t v) { return v != 0 ? 1.0f : 0.0f; }
};
struct Half {
    using Storage = std::uint16_t;
    static float narrow(std::uint16_t v) { return half_to_float(v); }
};

// An exact numpy.ndarray with a given number of dimensions, of numbers (integer, unsigned, bool,
// float16 to long double, in either byte order) or of objects, held open for reading. Any layout:
// strides in bytes, negative or zero, data possibly unaligned or read-only. The open view keeps
// numpy from resizing the array meanwhile.
class NumericArray {
public:
    NumericArray() = default;
    NumericArray(const NumericArray&) = delete;
    NumericArray& operator=(const NumericArray&) = delete;
    ~NumericArray() {
        if (view_.obj != nullptr) {
            PyBuffer_Release(&view_);
        }
    }

    // Opens obj if it is such an array with `ndim` dimensions. False for anything else (other
    // dtypes: complex, text, dates, records), with no Python error left set; no Python code runs
    // either way.
    bool open(PyObject* obj, int ndim) {
        if (!is_exact_ndarray(obj)) {
            return false;
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();  // a dtype the buffer protocol cannot describe: read item by item
            return false;
        }
        if (view_.ndim != ndim || !choose_reader(view_.format, view_.itemsize)) {
            PyBuffer_Release(&view_);
            return false;
        }
        return true;
    }

    Py_ssize_t extent(int dim) const { return view_.shape[dim]; }

    // Objects have to be converted one by one (for_each_object); numbers are copied (append_to).
    bool holds_objects() const { return narrow_ == nullptr; }

    // Appends the values of a 2-D array row after row, or of a 1-D array, narrowed to float32;
    // the checkpoint is called between blocks of rows.
    void append_to(std::vector<float>& out, const vyn::Checkpoint& checkpoint) const {
        for_each_run(checkpoint, [&](const char* p, Py_ssize_t n, Py_ssize_t stride) {
            const std::size_t at = out.size();
            out.resize(at + static_cast<std::size_t>(n));
            narrow_(out.data() + at, p, n, stride);
            return true;
        });
    }

    // Calls take(item) on every item of an array of objects, in row order, while it returns true;
    // the checkpoint is called between blocks of rows. The item is borrowed from the array.
    template <typename Take>
    bool for_each_object(const vyn::Checkpoint& checkpoint, Take&& take) const {
        return for_each_run(checkpoint, [&](const char* p, Py_ssize_t n, Py_ssize_t stride) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item;
                std::memcpy(&item, p + i * stride, sizeof item);
                if (!take(item != nullptr ? item : Py_None)) {  // numpy reads an empty slot as None
                    return false;
                }
            }
            return true;
        });
    }

private:
    using Narrow = void (*)(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride);

    // Calls run(first, count, stride) on runs of equally spaced items that cover the array in row
    // order, while it returns true: the whole of a back-to-back block of rows at once, else each
    // row. The checkpoint is called between blocks of rows.
    template <typename Run>
    bool for_each_run(const vyn::Checkpoint& checkpoint, Run&& run) const {
        const char* base = static_cast<const char*>(view_.buf);
        if (view_.ndim == 1) {
            return run(base, view_.shape[0], view_.strides[0]);
        }
        const Py_ssize_t item = view_.itemsize;
        const Py_ssize_t cols = view_.shape[1];
        const Py_ssize_t row_stride = view_.strides[0];
        const bool back_to_back = view_.strides[1] == item && row_stride == cols * item;
        bool going = true;
        const auto rows = static_cast<std::uint64_t>(view_.shape[0]);
        vyn::for_each_block(rows, vyn::kCheckpointRows, checkpoint, [&](std::uint64_t begin, std::uint64_t end) {
            const auto first = static_cast<Py_ssize_t>(begin);
            const auto count = static_cast<Py_ssize_t>(end - begin);
            if (going && back_to_back) {
                going = run(base + first * row_stride, count * cols, item);  // one run of values
                return;
            }
            for (Py_ssize_t r = first; going && r < first + count; ++r) {
                going = run(base + r * row_stride, cols, view_.strides[1]);
            }
        });
        return going;
    }

    // Picks the reader of a buffer format: an optional byte order, then one struct code. numpy
    // writes native data without an order ("f", or "=f" when unaligned) and byte-swapped data as
    // "<f" or ">f". False for every other format.
    bool choose_reader(const char* format, Py_ssize_t size) {
        if (format == nullptr) {
            return false;
        }
        const char native_order = PY_LITTLE_ENDIAN ? '<' : '>';
        bool swap = false;
        if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') {
            swap = *format != '@' && *format != '=' && *format != native_order;
            ++format;
        }
        if (format[0] == '\0' || format[1] != '\0') {
            return false;
        }
        const char code = format[0];
        if (std::strchr("bhilq", code) != nullptr) {
            return choose_integer<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(size, swap);
        }
        if (std::strchr("BHILQ", code) != nullptr) {
            return choose_integer<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(size, swap);
        }
        switch (code) {
            case '?':
                return choose<Bool>(size, swap);
            case 'e':
                return choose<Half>(size, swap);
            case 'f':
                return choose<Number<float>>(size, swap);
            case 'd':
                return choose<Number<double>>(size, swap);
            case 'g':  // the platform's own long double only
                return !swap && choose<Number<long double>>(size, swap);
            case 'O':  // references, read in place and converted one by one
                return !swap && size == static_cast<Py_ssize_t>(sizeof(PyObject*));
            default:
                return false;
        }
    }

    template <typename I8, typename I16, typename I32, typename I64>
    bool choose_integer(Py_ssize_t size, bool swap) {
        return choose<Number<I8>>(size, swap) || choose<Number<I16>>(size, swap) || choose<Number<I32>>(size, swap) ||
               choose<Number<I64>>(size, swap);
    }

    // Takes Kind when its storage is as wide as the buffer's items.
    template <typename Kind>
    bool choose(Py_ssize_t size, bool swap) {
        if (size != static_cast<Py_ssize_t>(sizeof(typename Kind::Storage))) {
            return false;
        }
        narrow_ = swap ? &copy_values<Kind, true> : &copy_values<Kind, false>;
        return true;
    }

    template <typename Kind, bool Swap>
    static void copy_values(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride) {
        // Dense values get a loop with a constant stride, which the compiler vectorises.
        constexpr auto size = static_cast<Py_ssize_t>(sizeof(typename Kind::Storage));
        if (stride == size) {
            narrow_values<Kind, Swap>(dst, p, n, size);
        } else {
            narrow_values<Kind, Swap>(dst, p, n, stride);
        }
    }

    // Values are read with memcpy because numpy allows unaligned data.
    template <typename Kind, bool Swap>
    static void narrow_values(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride) {
        using T = typename Kind::Storage;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char bytes[sizeof(T)];
            std::memcpy(bytes, p + i * stride, sizeof bytes);
            if (Swap) {
                std::reverse(bytes, bytes + sizeof bytes);
            }
            T v;
            std::memcpy(&v, bytes, sizeof v);
            dst[i] = Kind::narrow(v);
        }
    }

    Py_buffer view_{};
    Narrow narrow_ = nullptr;
};

}  // namespace vyn::bindings
