#pragma once

#include <pybind11/pybind11.h>

#include "base/checkpoint.hpp"

namespace vyn::bindings {

// Runs the interpreter's pending signal handlers now. The interpreter runs them only between
// bytecodes, so a long native call would hold Ctrl-C until it returns. A handler that raises
// (KeyboardInterrupt) ends the call with its exception; one that returns lets it go on. Handlers
// run Python code: call this only where nothing borrowed can be dropped meanwhile. A handler may
// call the module again, and that call may run handlers in turn: each level counts as a step of
// the interpreter's recursion limit, so that deep nesting ends in RecursionError before the C
// stack runs out.
inline void check_signals() {
    if (Py_EnterRecursiveCall(" while running signal handlers") != 0) {
        throw pybind11::error_already_set();
    }
    const int raised = PyErr_CheckSignals();
    Py_LeaveRecursiveCall();
    if (raised != 0) {
        throw pybind11::error_already_set();
    }
}

// The same as the core's checkpoint, made once rather than on every call.
inline const vyn::Checkpoint signal_checkpoint{check_signals};

}  // namespace vyn::bindings
