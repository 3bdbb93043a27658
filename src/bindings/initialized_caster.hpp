#pragma once

// The module's classes as arguments, `self` included: an instance whose C++ object was never made
// is refused. Engine.__new__(Engine) makes one; given it, the library would allocate raw storage
// for the object and run the method on that storage. Device.__new__(Device) makes a Device whose
// value is whatever that storage held.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bindings/batch_refusal.hpp"
#include "bindings/bounded_call.hpp"
#include "core/device.hpp"
#include "core/engine.hpp"

namespace pybind11::detail {

// The library's class caster, with a check before the instance's object is taken.
template <typename T>
class initialized_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) { return this->template load_impl<initialized_caster<T>>(src, convert); }

    // Called by load_impl with the part of the instance that holds T. The holder is made together
    // with the object, by the constructor or when the module returns one.
    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) {
            const PyObject* self = reinterpret_cast<PyObject*>(v_h.inst);
            throw value_error("uninitialized " + vyn::bindings::quoted_name(Py_TYPE(self)->tp_name) +
                              " object: it was created without its constructor");
        }
        type_caster_base<T>::load_value(std::move(v_h));
    }
};

template <>
class type_caster<vyn::Device> : public initialized_caster<vyn::Device> {};

// As the self of a bounded function's call, a refused object refuses the call (bounded_call.hpp).
template <>
class type_caster<vyn::Engine> : public initialized_caster<vyn::Engine> {
public:
    bool load(handle src, bool convert) {
        return initialized_caster<vyn::Engine>::load(src, convert) || vyn::bindings::refuse_call(src.ptr(), nullptr, true);
    }
};

template <>
class type_caster<vyn::Engine::BenchmarkResult> : public initialized_caster<vyn::Engine::BenchmarkResult> {};

}  // namespace pybind11::detail
