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
// too large to quote. Seen by a function that with_refusal_text() wrapped, it becomes the whole
// message; elsewhere it is a TypeError with that line alone.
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
        text = std::string("<") + Py_TYPE(obj)->tp_name + " object, whose repr failed>";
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
            return std::string("<") + Py_TYPE(obj)->tp_name + " of " + std::to_string(n) + " items>";
        }
    }
    return bounded_repr(obj, is_exact_ndarray(obj) ? 800 : 80);  // numpy summarises a large array itself
}

namespace detail {

using Impl = pybind11::handle (*)(pybind11::detail::function_call&);

// The binding library's own call of each wrapped function, by the function's slot.
inline Impl wrapped_impls[2] = {};

// The binding library's text for arguments no overload takes, with each argument summarised and
// the refusal's own line after it.
inline std::string refusal_text(const pybind11::detail::function_call& call, const char* refused) {
    std::string text = std::string(call.func.name) +
                       "(): incompatible function arguments. The following argument types are supported:\n";
    int n = 0;
    for (const pybind11::detail::function_record* f = &call.func; f != nullptr; f = f->next) {
        text += "    " + std::to_string(++n) + ". " + f->signature + "\n";
    }
    text += "\nInvoked with: ";
    for (std::size_t i = 0; i < call.args.size(); ++i) {
        text += (i == 0 ? "" : ", ") + summary(call.args[i].ptr());
    }
    return text + "\n" + refused;
}

// Calls the function's own conversion and call; a BatchRefusal becomes the whole TypeError.
template <int Slot>
pybind11::handle impl_with_refusal_text(pybind11::detail::function_call& call) {
    try {
        return wrapped_impls[Slot](call);
    } catch (const BatchRefusal& e) {
        throw pybind11::type_error(refusal_text(call, e.what()));
    }
}

}  // namespace detail

// Gives a bound function (one overload) that takes a batch the TypeError above: its call is
// routed through impl_with_refusal_text, which sees the function's signature and arguments. Each
// function takes a slot of its own, which spares a search on every call.
template <int Slot>
void with_refusal_text(const pybind11::handle& function) {
    static_assert(Slot >= 0 && Slot < 2, "one slot of wrapped_impls per function");
    pybind11::detail::function_record* record = pybind11::detail::function_record_ptr_from_PyObject(
        PyCFunction_GET_SELF(pybind11::detail::get_function(function).ptr()));
    if (record == nullptr || record->next != nullptr) {
        pybind11::pybind11_fail("with_refusal_text: not a function of one overload");
    }
    // The same in every interpreter the module is made in: the library's impl of that function.
    detail::wrapped_impls[Slot] = record->impl;
    record->impl = &detail::impl_with_refusal_text<Slot>;
}

}  // namespace vyn::bindings
