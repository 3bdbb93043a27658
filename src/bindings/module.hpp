#pragma once

#include <pybind11/pybind11.h>

namespace vyn::bindings {

// Fills the module object: docstring, Device, classes, functions, exceptions, constants, in that order.
void register_module(pybind11::module_& m);

}  // namespace vyn::bindings
