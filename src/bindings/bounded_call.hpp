#pragma once

// Functions whose refused calls have a TypeError of bounded length, whichever argument is refused:
// the binding library's own text quotes every argument whole, which for a batch of 100,000 rows is
// millions of characters built in most of a second. def_bounded registers such a function as the
// library registers any, then puts in its place on the class a function of the same name and
// docstring, made with CPython's API around the library's. That one refuses arguments that match
// no parameter before the library would quote them, and marks its call as the thread's current
// one while the library converts and calls; a caster of one of its arguments that refuses the
// argument calls refuse_call, which ends the call with the summarised text when the arguments
// would be long (batch_refusal.hpp).
//
// Of the library, this relies only on what its users see: the function a class's attribute holds,
// and its docstring, whose first line is the name and the signature its text for refused
// arguments shows. Its function is called through its C function when it is of the fast kind
// (METH_FASTCALL | METH_KEYWORDS, as in pybind11 3.1) and through CPython's call otherwise.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bindings/batch_refusal.hpp"

namespace vyn::bindings {

namespace bounded_call_detail {

// A parameter as the library matches arguments to it, by position or name.
struct Parameter {
    std::string name;
    pybind11::object default_value;  // null if it has none
};

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A function registered by def_bounded. The function put in the library's place keeps it alive
// as its self, and with it that function's method table.
struct BoundedFunction {
    CalledFunction called;
    std::string doc;
    std::vector<Parameter> parameters;  // `self` first
    pybind11::object library_function;
    // The library function's C function and self when it is of the fast kind, else nullptr.
    FastFunction fast = nullptr;
    PyObject* fast_self = nullptr;
    PyMethodDef method{};
};

// The self of the function put in the library's place, which owns its BoundedFunction: an object
// of the module's own type, whose field every call reads directly.
struct Owner {
    PyObject_HEAD
    BoundedFunction* function;
};

inline PyObject* new_owner(BoundedFunction* f) {
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(+[](PyObject* self) {
                                       PyTypeObject* type = Py_TYPE(self);
                                       delete reinterpret_cast<Owner*>(self)->function;
                                       PyObject_Free(self);
                                       Py_DECREF(type);
                                   })},
                                  {0, nullptr}};
    static PyType_Spec spec = {"_vyn_core._BoundedFunction", static_cast<int>(sizeof(Owner)), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    static PyObject* type = nullptr;  // kept, as the module's other types are
    if (type == nullptr) {
        type = PyType_FromSpec(&spec);
    }
    Owner* owner = type != nullptr ? PyObject_New(Owner, reinterpret_cast<PyTypeObject*>(type)) : nullptr;
    if (owner == nullptr) {
        delete f;
        throw pybind11::error_already_set();
    }
    owner->function = f;
    return reinterpret_cast<PyObject*>(owner);
}

// The call whose arguments the library converts. A conversion can run Python code, which may
// call the module's functions: a bounded one marks its own call meanwhile, and no other has an
// argument that refuses through refuse_call while this one is current. The batch and Refusable are
// arguments of bounded functions only; an Engine refuses through it only as the call's self,
// which is converted before any Python code of the call runs, and the same in every call.
struct CurrentCall {
    const BoundedFunction* function;
    CallArguments arguments;
};
inline thread_local const CurrentCall* current_call = nullptr;

// The keyword argument named `name`, or nullptr.
inline PyObject* keyword_argument(const CallArguments& a, const std::string& name) {
    for (std::size_t k = a.positional; k < a.count(); ++k) {
        PyObject* key = PyTuple_GET_ITEM(a.names, static_cast<Py_ssize_t>(k - a.positional));
        if (PyUnicode_CompareWithASCIIString(key, name.c_str()) == 0) {
            return a.values[k];
        }
    }
    return nullptr;
}

// Whether the library would match the arguments to the function's parameters, before converting
// any: no more positional ones than parameters, every keyword one naming a parameter that no
// positional one filled, and a value for every parameter without a default.
inline bool arguments_match(const BoundedFunction& f, const CallArguments& a) {
    if (a.positional > f.parameters.size()) {
        return false;
    }
    std::size_t named = 0;
    for (std::size_t p = a.positional; p < f.parameters.size(); ++p) {
        if (keyword_argument(a, f.parameters[p].name) != nullptr) {
            ++named;
        } else if (!f.parameters[p].default_value) {
            return false;
        }
    }
    return named == a.count() - a.positional;
}

// The arguments as the library hands them to the conversions, and as the text of a refused
// conversion quotes them: the positional ones, then each parameter's keyword argument or default.
inline std::vector<PyObject*> converted_arguments(const BoundedFunction& f, const CallArguments& a) {
    std::vector<PyObject*> values(a.values, a.values + a.positional);
    for (std::size_t p = a.positional; p < f.parameters.size(); ++p) {
        PyObject* given = keyword_argument(a, f.parameters[p].name);
        values.push_back(given != nullptr ? given : f.parameters[p].default_value.ptr());
    }
    return values;
}

// Refuses, with the summarised text, arguments that the library would not match to the
// parameters, when quoting them would be long: true if it did, with the TypeError (or the error
// met while measuring them) set. Out of line, as the wrapper's cold paths all are: the wrapper is
// on the path of every call, and a 1-row call's count of instructions
// (benchmarks/call_instructions.py) grew by a few percent with them inlined.
PYBIND11_NOINLINE bool refused_unmatched(const BoundedFunction& f, const CallArguments& a) {
    if (arguments_match(f, a)) {
        return false;
    }
    try {
        if (!too_long_to_quote(a)) {
            return false;
        }
        PyErr_SetString(PyExc_TypeError, refusal_text(f.called, a, nullptr).c_str());
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return true;
}

// The entry point of the function put in the library's place.
inline PyObject* call_bounded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const BoundedFunction* f = reinterpret_cast<Owner*>(self)->function;
    const CallArguments a{args, static_cast<std::size_t>(nargs), kwnames};
    if (!(kwnames == nullptr && a.positional == f->parameters.size()) && refused_unmatched(*f, a)) {
        return nullptr;
    }
    // The thread's slot, its address asked for once: the compiler would ask again after the call.
    const CurrentCall** current = &current_call;
#if defined(__GNUC__)
    asm("" : "+r"(current));
#endif
    const CurrentCall call{f, a};
    const CurrentCall* const outer = *current;
    *current = &call;
    PyObject* result = f->fast != nullptr ? f->fast(f->fast_self, args, nargs, kwnames)
                                          : PyObject_Vectorcall(f->library_function.ptr(), args,
                                                                static_cast<std::size_t>(nargs), kwnames);
    *current = outer;
    return result;
}

// Puts the function in place of the library's `name` on `cls`.
PYBIND11_NOINLINE void replace_with_bounded(pybind11::handle cls, const char* name, std::vector<Parameter> parameters) {
    pybind11::object function = cls.attr(name);
    if (PyInstanceMethod_Check(function.ptr())) {  // a method, as the library makes them
        function = pybind11::reinterpret_borrow<pybind11::object>(PyInstanceMethod_GET_FUNCTION(function.ptr()));
    }
    const std::string doc = pybind11::str(function.attr("__doc__"));
    const std::string opening = std::string(name) + "(";
    const std::size_t line_end = doc.find('\n');
    if (!PyCFunction_Check(function.ptr()) || doc.compare(0, opening.size(), opening) != 0 ||
        doc.compare(line_end == std::string::npos ? doc.size() : line_end + 1, 20, "Overloaded function.") == 0) {
        pybind11::pybind11_fail(std::string("def_bounded: ") + name +
                                " is not a function of one overload whose docstring opens with its signature");
    }
    auto* f = new BoundedFunction{{name, doc.substr(opening.size() - 1, line_end - (opening.size() - 1))},
                                  doc,
                                  std::move(parameters),
                                  function};
    const auto self = pybind11::reinterpret_steal<pybind11::object>(new_owner(f));
    if (PyCFunction_GET_FLAGS(function.ptr()) == (METH_FASTCALL | METH_KEYWORDS)) {
        f->fast = reinterpret_cast<FastFunction>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(function.ptr())));
        f->fast_self = PyCFunction_GET_SELF(function.ptr());
    }
    f->method = {f->called.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_bounded)),
                 METH_FASTCALL | METH_KEYWORDS, f->doc.c_str()};
    const pybind11::object module_name = function.attr("__module__");
    const auto bounded =
        pybind11::reinterpret_steal<pybind11::object>(PyCFunction_NewEx(&f->method, self.ptr(), module_name.ptr()));
    const auto method = bounded ? pybind11::reinterpret_steal<pybind11::object>(PyInstanceMethod_New(bounded.ptr()))
                                : pybind11::object();
    if (!method) {
        throw pybind11::error_already_set();
    }
    cls.attr(name) = method;
}

inline void add_parameter(std::vector<Parameter>& parameters, const pybind11::arg_v& a) {
    parameters.push_back({a.name, a.value});
}
inline void add_parameter(std::vector<Parameter>& parameters, const pybind11::arg& a) {
    parameters.push_back({a.name, pybind11::object()});
}
template <typename Other>
void add_parameter(std::vector<Parameter>&, const Other&) {}

}  // namespace bounded_call_detail

// Called by the caster of an argument that it refuses. In a call of a function registered by
// def_bounded whose arguments include this one (as its self, if `as_self`), it throws the call's
// TypeError: with `refused` as its last line when given, or with the arguments summarised when
// the library's text would quote them in more than kQuotedChars characters. Otherwise it returns
// false, for the caster to refuse the argument as the library does.
PYBIND11_NOINLINE bool refuse_call(PyObject* argument, const char* refused = nullptr, bool as_self = false) {
    using namespace bounded_call_detail;
    const CurrentCall* call = current_call;
    if (call == nullptr) {
        return false;
    }
    const std::vector<PyObject*> values = converted_arguments(*call->function, call->arguments);
    const CallArguments converted{values.data(), values.size(), nullptr};
    bool among = values[0] == argument;  // the self, which every call has
    for (std::size_t i = 1; i < values.size() && !as_self; ++i) {
        among = among || values[i] == argument;
    }
    if (among && (refused != nullptr || too_long_to_quote(converted))) {
        throw pybind11::type_error(refusal_text(call->function->called, converted, refused));
    }
    return false;
}

// An argument of type T converted by the library's own caster, whose refusal goes through
// refuse_call: for the arguments of a bounded function other than its batch and its self.
template <typename T>
struct Refusable {
    T value;
};

// Registers `f` as `name` on `cls`, as cls.def(name, f, extra...) does, with a refusal of bounded
// length (refuse_call). Every parameter but self is named by a py::arg; the function has one
// overload; the casters of its arguments refuse through refuse_call (the batch's, Engine's as the
// self, and Refusable's).
template <typename Class, typename Func, typename... Extra>
void def_bounded(Class& cls, const char* name, Func&& f, const Extra&... extra) {
    cls.def(name, std::forward<Func>(f), extra...);
    std::vector<bounded_call_detail::Parameter> parameters{{"self", pybind11::object()}};
    (bounded_call_detail::add_parameter(parameters, extra), ...);
    bounded_call_detail::replace_with_bounded(cls, name, std::move(parameters));
}

}  // namespace vyn::bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<vyn::bindings::Refusable<T>> {
    PYBIND11_TYPE_CASTER(vyn::bindings::Refusable<T>, make_caster<T>::name);

    bool load(handle src, bool convert) {
        make_caster<T> caster;
        if (!caster.load(src, convert)) {
            return vyn::bindings::refuse_call(src.ptr());
        }
        value.value = cast_op<T>(std::move(caster));
        return true;
    }
};

}  // namespace pybind11::detail
