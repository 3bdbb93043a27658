#pragma once

// The TypeError for a batch with a value that no conversion takes. The binding library's own text
// quotes every argument whole: for a batch of 100,000 rows, 10 to 20 million characters built in
// most of a second, which never say which value was refused. A large batch is refused instead
// with the same opening and signature lines, the arguments summarised, and the place and kind of
// the first refused value; a small one keeps the library's text.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "bindings/numeric_array.hpp"

namespace vyn::bindings {

// Thrown by the batch conversion, with the line that names the refused value, when the batch is
// too large to quote. In a call of a function registered by def_bounded (bounded_call.hpp), it
// ends the call with the whole text below; elsewhere it is a TypeError with that line alone.
class BatchRefusal : public pybind11::type_error {
public:
    using pybind11::type_error::type_error;
};

// Rows plus values up to which a batch is quoted whole, as the binding library quotes it: a few
// thousand characters at most.
constexpr Py_ssize_t kQuotedUnits = 256;

// Entries shown at each end of a summarised list or tuple.
constexpr Py_ssize_t kEndEntries = 3;

// Clears the Python error that building a message met, as the message goes on without what
// failed; an error that is not an Exception (KeyboardInterrupt, SystemExit) propagates as it is.
inline void clear_message_error() {
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        throw pybind11::error_already_set();
    }
    PyErr_Clear();
}

// A name that a message quotes (a type's, a dtype's format, an exception class's), cut as the
// interpreter cuts the names in its own messages ("%.200s"), so that no message grows with a name;
// a character is never split, so the text stays UTF-8.
inline std::string quoted_name(const char* name) {
    constexpr std::size_t kNameBytes = 200;
    std::size_t n = 0;
    while (n < kNameBytes && name[n] != '\0') {
        ++n;
    }
    if (name[n] != '\0') {
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) {
            --n;  // name[n] continues the character that starts before it
        }
    }
    return std::string(name, n);
}

// len(obj) as a message counts it: 0 when obj has none.
inline Py_ssize_t quoted_length(PyObject* obj) {
    const Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) {
        clear_message_error();
        return 0;
    }
    return n;
}

// A str as UTF-8, cut in the middle beyond `limit` characters; empty if it cannot be encoded.
inline std::string bounded_text(PyObject* text, Py_ssize_t limit) {
    using pybind11::object;
    using pybind11::reinterpret_steal;
    object cut = pybind11::reinterpret_borrow<object>(text);
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length > limit) {
        const object head = reinterpret_steal<object>(PyUnicode_Substring(text, 0, limit / 2));
        const object tail = reinterpret_steal<object>(PyUnicode_Substring(text, length - limit / 2, length));
        cut = head && tail ? reinterpret_steal<object>(PyUnicode_FromFormat("%U...%U", head.ptr(), tail.ptr()))
                           : object();
    }
    const char* utf8 = cut ? PyUnicode_AsUTF8(cut.ptr()) : nullptr;
    if (utf8 == nullptr) {
        clear_message_error();
        return {};
    }
    return utf8;
}

// repr(obj), cut in the middle beyond `limit` characters, or a stand-in when that fails.
inline std::string bounded_repr(PyObject* obj, Py_ssize_t limit = 80) {
    const pybind11::object r = pybind11::reinterpret_steal<pybind11::object>(PyObject_Repr(obj));
    if (!r) {
        clear_message_error();
    }
    std::string text = r ? bounded_text(r.ptr(), limit) : std::string();
    if (text.empty()) {
        text = "<" + quoted_name(Py_TYPE(obj)->tp_name) + " object, whose repr failed>";
    }
    return text;
}

// obj as repr shows it, shortened as numpy shortens a large array: lists and tuples by their
// first and last entries, two levels deep; other containers of many items by their type and
// length; everything else by a bounded repr.
inline std::string summary(PyObject* obj, int depth = 0) {
    const bool list = PyList_Check(obj);
    if ((list || PyTuple_Check(obj)) && depth < 2) {
        std::string out = list ? "[" : "(";
        // Sizes read again on every step: an item's repr may run code that changes the container.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
            if (n > 2 * kEndEntries + 1 && i == kEndEntries) {
                out += "..., ";
                i = n - kEndEntries;
            }
            const auto item = pybind11::reinterpret_borrow<pybind11::object>(PySequence_Fast_GET_ITEM(obj, i));
            out += summary(item.ptr(), depth + 1);
            if (i + 1 < PySequence_Fast_GET_SIZE(obj)) {
                out += ", ";
            }
        }
        if (!list && PySequence_Fast_GET_SIZE(obj) == 1) {
            out += ",";
        }
        return out + (list ? "]" : ")");
    }
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && !is_exact_ndarray(obj)) {
        const Py_ssize_t n = quoted_length(obj);
        if (n > 2 * kEndEntries + 1) {
            return "<" + quoted_name(Py_TYPE(obj)->tp_name) + " of " + std::to_string(n) + " items>";
        }
    }
    return bounded_repr(obj, is_exact_ndarray(obj) ? 800 : 80);  // numpy summarises a large array itself
}

// Characters up to which the arguments of a refused call are quoted whole, as the binding library
// quotes them: a batch of kQuotedUnits numbers of any length fits.
constexpr Py_ssize_t kQuotedChars = 8000;

// The length of repr(obj), counted no further than just past `limit`: lists and tuples by their
// items, two levels deep, anything with more items than `limit` as too long, and everything else
// by its repr. A repr that fails counts as the library's stand-in for it.
inline Py_ssize_t repr_length(PyObject* obj, Py_ssize_t limit, int depth = 0) {
    if ((PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) && depth < 2) {
        Py_ssize_t n = 2;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj) && n <= limit; ++i) {
            const auto item = pybind11::reinterpret_borrow<pybind11::object>(PySequence_Fast_GET_ITEM(obj, i));
            n += (i == 0 ? 0 : 2) + repr_length(item.ptr(), limit - n, depth + 1);
        }
        return n;
    }
    if (!PyUnicode_Check(obj) && !PyBytes_Check(obj) && !is_exact_ndarray(obj) && quoted_length(obj) > limit) {
        return limit + 1;
    }
    const pybind11::object r = pybind11::reinterpret_steal<pybind11::object>(PyObject_Repr(obj));
    if (!r) {
        clear_message_error();
        return static_cast<Py_ssize_t>(sizeof "<repr raised Error>" - 1);
    }
    return PyUnicode_GET_LENGTH(r.ptr());
}

// A function whose refused call has the text below: its name and its signature line (one
// overload), as the library's text shows them.
struct CalledFunction {
    std::string name;
    std::string signature;
};

// The arguments of a call as the library's text lists them: the positional ones, then the
// keyword ones by name.
struct CallArguments {
    PyObject* const* values;
    std::size_t positional;
    PyObject* names;  // a tuple of str, or nullptr

    std::size_t count() const {
        return positional + (names != nullptr ? static_cast<std::size_t>(PyTuple_GET_SIZE(names)) : 0);
    }
};

// Whether the library's text would quote the arguments in more than kQuotedChars characters.
inline bool too_long_to_quote(const CallArguments& a) {
    Py_ssize_t n = 0;
    for (std::size_t i = 0; i < a.count() && n <= kQuotedChars; ++i) {
        n += 2 + repr_length(a.values[i], kQuotedChars - n);
    }
    return n > kQuotedChars;
}

// The binding library's text for arguments no overload takes, with each argument summarised, and
// the refusal's own line after it when there is one.
inline std::string refusal_text(const CalledFunction& func, const CallArguments& a, const char* refused) {
    std::string text = func.name +
                       "(): incompatible function arguments. The following argument types are supported:\n";
    text += "    1. " + func.signature + "\n";
    text += "\nInvoked with: ";
    for (std::size_t i = 0; i < a.positional; ++i) {
        text += (i == 0 ? "" : ", ") + summary(a.values[i]);
    }
    for (std::size_t i = a.positional; i < a.count(); ++i) {
        text += i == a.positional ? (a.positional == 0 ? "kwargs: " : "; kwargs: ") : ", ";
        text += bounded_text(PyTuple_GET_ITEM(a.names, static_cast<Py_ssize_t>(i - a.positional)), 80) + "=" +
                summary(a.values[i]);
    }
    return refused != nullptr ? text + "\n" + refused : text;
}

}  // namespace vyn::bindings
