#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace vyn::bindings {

// Runs the interpreter's pending signal handlers now. The interpreter runs them only between
// bytecodes, so a long native call would hold Ctrl-C until it returns. A handler that raises
// (KeyboardInterrupt) ends the call with its exception; one that returns lets it go on. Handlers
// run Python code: call this only where nothing borrowed can be dropped meanwhile.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

// Counts work down and checks for signals each time `every` units of it are done.
class SignalCountdown {
public:
    explicit SignalCountdown(std::uint64_t every) : every_(every), left_(every) {}

    // True when `units` more exhaust the count, which then starts again; the caller checks
    // for signals (check_signals) once it holds whatever the handlers could drop.
    bool due(std::uint64_t units) {
        if (units < left_) {
            left_ -= units;
            return false;
        }
        left_ = every_;
        return true;
    }

private:
    std::uint64_t every_;
    std::uint64_t left_;
};

}  // namespace vyn::bindings
