#pragma once

// Read access to numpy arrays without numpy: the array type is recognised by name and its values
// are read through the buffer protocol, so the module neither builds against numpy nor needs it at
// run time.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "base/inline.hpp"

namespace vyn::bindings {

// numpy's array type is a static type named "numpy.ndarray". A subclass is another type, and a
// class written in Python is a heap type whose tp_name holds no module, so neither passes. The type
// found is remembered, which spares the name's comparison on every array opened: a static type
// lives as long as the process, and callers hold the GIL.
inline bool is_ndarray_type(const PyTypeObject* type) {
    static const PyTypeObject* known = nullptr;
    if (type == known) {
        return true;
    }
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "numpy.ndarray") == 0) {
        known = type;
        return true;
    }
    return false;
}

inline bool is_exact_ndarray(PyObject* obj) { return is_ndarray_type(Py_TYPE(obj)); }

// An IEEE half-precision value widened exactly, as float() of numpy's float16 scalar and a
// narrowing to float32 give it: NaNs keep their payload and come out quiet. Integer operations
// only, so that no floating-point mode changes the result: a processor told to read subnormals as
// zero (as a library built with -ffast-math tells it when it is loaded) would read the float32
// subnormal that a multiplication by 2^112 rescales as zero.
inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1fu;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0x1fu) {  // infinity, or a NaN made quiet
        bits = 0x7f800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u);
    } else if (exponent != 0) {
        bits = ((exponent + (127 - 15)) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = 0;
    } else {
        // A subnormal half, mantissa x 2^-24, is a normal float: shift its leading one into the
        // implicit bit, lowering the exponent by one for each step.
        exponent = 127 - 15 + 1;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = (exponent << 23) | ((mantissa & 0x3ffu) << 13);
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

// Whether obj is a numpy.ndarray or an instance of a subclass of it.
inline bool is_ndarray(PyObject* obj) {
    for (const PyTypeObject* type = Py_TYPE(obj); type != nullptr; type = type->tp_base) {
        if (is_ndarray_type(type)) {
            return true;
        }
    }
    return false;
}

// The head of numpy's array object, as its C API lays it out (PyArrayObject_fields) and every
// extension built against numpy reads it through numpy's macros: where the values are, and how
// they are laid out. open() checks it against what the buffer protocol says before trusting it.
struct NdarrayHead {
    PyObject_HEAD
    char* data;
    int nd;
    Py_ssize_t* dimensions;
    Py_ssize_t* strides;
    PyObject* base;
    PyObject* descr;
};

// Python code can free the memory of a numpy array that something still reads or writes:
// ndarray.__setstate__ and resize(refcheck=False) replace an array's data, its own or that of the
// array it views, and an open buffer does not stop them. An ArrayWatch notes an array and every
// array its memory comes from through .base; after such code, check_unchanged() compares them with
// what they were, and a change ends the call with a RuntimeError. Each array noted is held with its
// dtype, so that neither address can be taken by a new object that would pass the comparison.
class ArrayWatch {
public:
    ArrayWatch() = default;
    ArrayWatch(const ArrayWatch&) = delete;
    ArrayWatch& operator=(const ArrayWatch&) = delete;
    ~ArrayWatch() {
        if (count_ != 0) {
            release();
        }
    }

    // The dimensions of an array whose own shape and strides are compared.
    static constexpr int kMaxDims = 2;

    // Notes `array`, a numpy array: its data, shape, strides and dtype, then the arrays its memory
    // comes from. One of more than kMaxDims dimensions is noted as a base is.
    void watch(PyObject* array) {
        const auto* head = reinterpret_cast<const NdarrayHead*>(array);
        if (head->nd > kMaxDims) {
            watch_bases(array);
            return;
        }
        nd_ = head->nd;
        for (int d = 0; d < head->nd; ++d) {
            dims_[d] = head->dimensions[d];
            strides_[d] = head->strides[d];
        }
        // Of the array's own view only the data and the dtype are needed: its shape is compared.
        note(View{array, head->data, 0, head->descr});
        // A view given new data lets go of its base, and an allocator may hand the view the very
        // address it had, which the array's own comparison would then pass: its bases are compared
        // too.
        watch_bases(head->base);
    }

    // Notes the data, size and dtype of `base` and of every array its memory comes from, if it is
    // a numpy array: the memory of something that is no array (a memoryview) comes from there.
    void watch_bases(PyObject* base) {
        for (PyObject* a = base; a != nullptr && is_ndarray(a); a = reinterpret_cast<const NdarrayHead*>(a)->base) {
            note(view_of(a));
        }
    }

    bool watching() const { return count_ != 0; }

    // After Python code ran: throws unless every array noted still has the data, shape, strides
    // (or size) and dtype it had. Nothing noted, nothing to compare.
    void check_unchanged() const {
        bool same = true;
        std::size_t i = 0;
        if (nd_ >= 0) {
            const auto* head = reinterpret_cast<const NdarrayHead*>(views_[0].array);
            same = head->data == views_[0].data && head->nd == nd_ && head->descr == views_[0].descr;
            for (int d = 0; same && d < nd_; ++d) {
                same = head->dimensions[d] == dims_[d] && head->strides[d] == strides_[d];
            }
            i = 1;
        }
        for (; same && i < count_; ++i) {
            const View& v = view(i);
            same = v == view_of(v.array);
        }
        if (!same) {
            PyErr_SetString(PyExc_RuntimeError, kChangedMessage);
            throw pybind11::error_already_set();
        }
    }

    // Lets go of the arrays noted.
    void release() {
        for (std::size_t i = 0; i < count_; ++i) {
            const View& v = view(i);
            Py_DECREF(v.descr);
            Py_DECREF(v.array);
        }
        count_ = 0;
        nd_ = -1;
        more_views_.clear();
    }

    static constexpr const char* kChangedMessage =
        "the batch changed while it was read: a numpy array in it was resized or given new data";

private:
    // What an array is made of: enough to tell that its memory is still the same. Left unset until
    // noted: the first few are made with every array watched.
    struct View {
        PyObject* array;
        const char* data;
        std::size_t count;  // elements, by the product of the dimensions
        PyObject* descr;
        bool operator==(const View& o) const { return data == o.data && count == o.count && descr == o.descr; }
    };
    // Views kept in place; numpy's chains of bases are short, and longer ones go on the heap.
    static constexpr std::size_t kViewsInPlace = 4;

    const View& view(std::size_t i) const { return i < kViewsInPlace ? views_[i] : more_views_[i - kViewsInPlace]; }

    void note(const View& v) {
        Py_INCREF(v.array);
        Py_INCREF(v.descr);
        if (count_ < kViewsInPlace) {
            views_[count_] = v;
        } else {
            more_views_.push_back(v);
        }
        ++count_;
    }

    static View view_of(PyObject* array) {
        const auto* head = reinterpret_cast<const NdarrayHead*>(array);
        View v{array, head->data, 1, head->descr};
        for (int d = 0; d < head->nd; ++d) {
            v.count *= static_cast<std::size_t>(head->dimensions[d]);
        }
        return v;
    }

    int nd_ = -1;  // of the first array noted, when its own shape and strides are compared
    Py_ssize_t dims_[kMaxDims];
    Py_ssize_t strides_[kMaxDims];
    View views_[kViewsInPlace];
    std::vector<View> more_views_;
    std::size_t count_ = 0;
};

// An exact numpy.ndarray with a given number of dimensions, of numbers (integer, unsigned, bool,
// float16 to long double, in either byte order) or of objects, held open for reading. Any layout:
// strides in bytes, negative or zero, data possibly unaligned or read-only.
//
// Python code that runs while the array is read (an item's __float__, a signal handler) can free
// the memory read (see ArrayWatch). An array that is read across such code is watched (watch()):
// after the code, check_unchanged() compares it and the arrays it views with what they were, and a
// change ends the call with a RuntimeError.
class NumericArray {
public:
    NumericArray() = default;
    NumericArray(const NumericArray&) = delete;
    NumericArray& operator=(const NumericArray&) = delete;
    ~NumericArray() {
        if (view_.obj != nullptr) {
            close();
        }
    }

    // Opens obj if it is such an array with `ndim` dimensions. False for anything else (other
    // dtypes: complex, text, dates, records), with no Python error left set; no Python code runs
    // either way. Inlined, as choose_reader is into it: it is on the path of every array opened.
    VYN_ALWAYS_INLINE bool open(PyObject* obj, int ndim) {
        if (!is_exact_ndarray(obj)) {
            return false;
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();  // a dtype the buffer protocol cannot describe: read item by item
            return false;
        }
        if (view_.ndim != ndim || !choose_reader(view_.format, view_.itemsize)) {
            close();
            return false;
        }
        return true;
    }

    // Notes the array and every array its memory comes from, for check_unchanged(). False, with
    // the array still open, when its head disagrees with its buffer: it is then read item by item
    // instead.
    bool watch() {
        const auto* head = reinterpret_cast<const NdarrayHead*>(view_.obj);
        if (head->data != view_.buf || head->nd != view_.ndim) {
            return false;
        }
        // The buffer gives an empty array strides of its own making; nothing is read there.
        const bool empty = values() == 0;
        for (int d = 0; d < view_.ndim; ++d) {
            if (head->dimensions[d] != view_.shape[d] || (!empty && head->strides[d] != view_.strides[d])) {
                return false;
            }
        }
        watch_.watch(view_.obj);
        return true;
    }

    bool is_open() const { return view_.obj != nullptr; }
    bool watched() const { return watch_.watching(); }

    void close() {
        if (watch_.watching()) {
            watch_.release();
        }
        PyBuffer_Release(&view_);
    }

    Py_ssize_t extent(int dim) const { return view_.shape[dim]; }

    // The number of values; saturates rather than wraps.
    std::size_t values() const {
        if (view_.ndim == 1) {
            return static_cast<std::size_t>(view_.shape[0]);
        }
        std::size_t product;
        // Without a division: this is on the path of every array opened.
        if (__builtin_mul_overflow(static_cast<std::size_t>(view_.shape[0]), static_cast<std::size_t>(view_.shape[1]),
                                   &product)) {
            return SIZE_MAX;
        }
        return product;
    }

    // Objects have to be converted one by one; numbers are narrowed (narrow()).
    bool holds_objects() const { return narrow_ == nullptr; }

    // The array as `lines` lines of `count` items `stride` bytes apart, the lines `line_stride`
    // bytes apart, from `first`: one line for a 1-D or a back-to-back array, else a line per row.
    struct Lines {
        const char* first;
        Py_ssize_t lines, count, stride, line_stride;
    };
    Lines lines() const {
        const char* first = static_cast<const char*>(view_.buf);
        if (values() == 0) {
            return {first, 0, 0, 0, 0};  // whatever its rows, nothing to read
        }
        if (view_.ndim == 2) {
            const Py_ssize_t item = view_.itemsize;
            const Py_ssize_t cols = view_.shape[1];
            if (view_.strides[1] != item || view_.strides[0] != cols * item) {
                return {first, view_.shape[0], cols, view_.strides[1], view_.strides[0]};
            }
            return {first, 1, view_.shape[0] * cols, item, 0};
        }
        return {first, 1, view_.shape[0], view_.strides[0], 0};
    }

    // n numbers from p, `stride` bytes apart, narrowed to float32 into dst.
    void narrow(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride) const { narrow_(dst, p, n, stride); }

    // The object at p, an item of an array of objects, borrowed from the array.
    static PyObject* object_at(const char* p) {
        PyObject* item;
        std::memcpy(&item, p, sizeof item);
        return item != nullptr ? item : Py_None;  // numpy reads an empty slot as None
    }

    // The values themselves, when they are float32 in this machine's order, aligned, row after row
    // with nothing between: what the engine reads, so that it can read them where they lie.
    const float* as_float32_rows() const {
        const Lines l = lines();
        const bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(float) == 0;
        return native_float32_ && l.lines == 1 && l.stride == static_cast<Py_ssize_t>(sizeof(float)) && aligned
                   ? static_cast<const float*>(view_.buf)
                   : nullptr;
    }

    // After Python code ran, on a watched array: throws unless it, and every array whose memory it
    // views, still has the data, shape, strides and dtype it had when watch() noted them.
    void check_unchanged() const { watch_.check_unchanged(); }

private:
    using Narrow = void (*)(float* dst, const char* p, Py_ssize_t n, Py_ssize_t stride);

    // Picks the reader of a buffer format: an optional byte order, then one struct code. numpy
    // writes native data without an order ("f", or "=f" when unaligned) and byte-swapped data as
    // "<f" or ">f". False for every other format.
    VYN_ALWAYS_INLINE bool choose_reader(const char* format, Py_ssize_t size) {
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
        switch (format[0]) {
            case 'b':
            case 'h':
            case 'i':
            case 'l':
            case 'q':
                return choose_integer<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(size, swap);
            case 'B':
            case 'H':
            case 'I':
            case 'L':
            case 'Q':
                return choose_integer<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(size, swap);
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
        native_float32_ = std::is_same<Kind, Number<float>>::value && !swap;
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
    bool native_float32_ = false;
    ArrayWatch watch_;
};

}  // namespace vyn::bindings
