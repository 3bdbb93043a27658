/*
 * Builds the _vyn_core Python module over the C++ engine. The module entry point calls
 * register_module once, which adds the Device enum, the classes, the free functions, the exception
 * classes and the constants. Engine calls that take a batch go through def_bounded, so a refused
 * argument gets a short message, and they pass a checkpoint down to the engine. C++ exceptions
 * leave through translators, the lenient one reading the Python classes that registration stored
 * in g_error_classes.
 */
#include "bindings/module.hpp"

#include <pybind11/stl.h>

#include <string>

#include "bindings/batch_caster.hpp"
#include "bindings/bounded_call.hpp"
#include "bindings/initialized_caster.hpp"
#include "bindings/run_into.hpp"
#include "bindings/signals.hpp"
#include "core/device.hpp"
#include "core/engine.hpp"
#include "base/errors.hpp"
#include "format/model_loader.hpp"
#include "runtime/runtime.hpp"

namespace py = pybind11;

namespace vyn::bindings {

namespace {

py::bytes compress_data(const py::bytes& data, std::uint32_t compression_type) {
    // Copies the bytes with their length, so NUL bytes inside the data survive.
    const std::string input = data;
    const auto output =
        compress_bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(), compression_type);
    return py::bytes(reinterpret_cast<const char*>(output.data()), output.size());
}

// A negative uncompressed_size, such as -1, never gets here: pybind11 cannot convert it to
// std::size_t and raises TypeError first.
py::bytes decompress_data(const py::bytes& data, std::uint32_t compression_type, std::size_t uncompressed_size) {
    const std::string input = data;
    const auto output = decompress_bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size(),
                                         compression_type, uncompressed_size);
    return py::bytes(reinterpret_cast<const char*>(output.data()), output.size());
}

// Messages can carry a path given as arbitrary bytes. The standard translators decode what()
// strictly, which turns undecodable bytes into UnicodeDecodeError and cuts the text at a NUL;
// this one, tried first, keeps the module's class, the whole text, and replaces only the
// undecodable bytes.
struct ErrorClasses {
    // Handles own no reference. The classes stay alive through the exception objects that
    // register_exception keeps.
    py::handle vyn_error, loader_error, engine_error;
};
// Global because pybind11 takes a translator as a plain function pointer, so the lambda below can
// capture nothing.
ErrorClasses g_error_classes;

void register_lenient_message_translator(py::handle vyn_error, py::handle loader_error, py::handle engine_error) {
    g_error_classes = {vyn_error, loader_error, engine_error};
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of another type is not caught below; it leaves the lambda and pybind11
            // offers it to the next translator.
            std::rethrow_exception(p);
        } catch (const VYNException& e) {
            const std::string& text = e.message();
            if (text.find('\0') == std::string::npos) {
                // Only a test of whether the text decodes; the string made is dropped at once.
                PyObject* strict = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
                if (strict != nullptr) {
                    Py_DECREF(strict);
                    throw;  // plain UTF-8: the registered translators handle it
                }
                // The failed strict decoding left a UnicodeDecodeError set, which must go before
                // Python's API is used again.
                PyErr_Clear();
            }
            const ErrorClasses& c = g_error_classes;
            // The derived classes are tested first, and whatever matches neither is reported as
            // the base class.
            py::handle type = dynamic_cast<const EngineException*>(&e)   ? c.engine_error
                              : dynamic_cast<const LoaderException*>(&e) ? c.loader_error
                                                                         : c.vyn_error;
            // The explicit size keeps text after a NUL, and each undecodable sequence becomes
            // U+FFFD: the bytes 61 FF give "a" followed by that character.
            PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
            if (message == nullptr) {
                // Returning normally tells pybind11 the exception was handled, so a Python error
                // must be set on this path too.
                return;  // the decoder's own error stays set
            }
            PyErr_SetObject(type.ptr(), message);
            // PyErr_SetObject took its own reference, so this one is released.
            Py_DECREF(message);
        }
    });
}

// The packed batch is moved out of its argument conversion and released when the run returns,
// before the result lists are built: a run's peak memory holds the packed batch or the result
// lists, not both. Signal handlers run between blocks of rows, so Ctrl-C ends a long run.
Tensor run_batch(Engine& engine, Batch& inputs) {
    // From here inputs.packed is moved from, so later code must read the rows through the local.
    const PackedBatch packed = std::move(inputs.packed);
    return engine.run_packed(packed, inputs.checkpoint());
}

}  // namespace

void register_module(py::module_& m) {
    m.doc() = "VYN Runtime C++ Core - High-performance ML inference engine v" + VERSION;

    py::enum_<Device> device(m, "Device");
    for (const DeviceName& d : kDeviceNames) {
        device.value(d.name, d.device);
    }
    // Copies the values added so far into the module's namespace, so it has to follow the loop.
    device.export_values();

    py::class_<Engine::BenchmarkResult>(m, "BenchmarkResult")
        .def_readonly("mean_time_ms", &Engine::BenchmarkResult::mean_time_ms)
        .def_readonly("std_time_ms", &Engine::BenchmarkResult::std_time_ms)
        .def_readonly("min_time_ms", &Engine::BenchmarkResult::min_time_ms)
        .def_readonly("max_time_ms", &Engine::BenchmarkResult::max_time_ms);

    py::class_<Engine> engine(m, "Engine");
    engine.def(py::init<Device>(), "Initialize engine with device")
        .def(
            "load_model", [](Engine& engine, const std::string& path) { engine.load_model(path, signal_checkpoint); },
            py::arg("path"), "Load VYN model from file path");
    // A second overload of this name would make replace_with_bounded throw, and the import would
    // fail.
    def_bounded(engine, "run", &run_batch, py::arg("inputs"), "Run inference on input arrays");
    def_bounded(engine, "run_into", &run_into, py::arg("inputs"), py::arg("out"),
                "Run inference into a float32 buffer of shape (rows, 3); returns the rows written");
    engine.def("get_device", &Engine::get_device, "Get current device")
        .def("is_model_loaded", &Engine::is_model_loaded, "Check if model is loaded")
        .def("get_model_info", &Engine::get_model_info, "Get model information");
    // The parameter list becomes self, inputs and num_runs with default 100; the docstring is
    // skipped by add_parameter's catch-all overload. Refusable routes a bad num_runs through
    // refuse_call, so benchmark(batch, "x") with a long batch is not quoted whole.
    def_bounded(
        engine, "benchmark",
        [](Engine& engine, const Batch& inputs, Refusable<int> num_runs) {
            // The batch is read in place rather than moved out as in run_batch.
            return engine.benchmark_packed(inputs.packed, num_runs.value, inputs.checkpoint());
        },
        py::arg("inputs"), py::arg("num_runs") = 100, "Benchmark model performance");

    // No constructor is bound, so Python can call these static methods but cannot create a
    // ModelLoader.
    py::class_<ModelLoader>(m, "ModelLoader")
        .def_static("validate_file", &ModelLoader::validate_file, py::arg("path"), "Validate VYN file format")
        .def_static("get_file_info", &ModelLoader::get_file_info, py::arg("path"), "Get file information")
        .def_static("inspect_model", &ModelLoader::inspect_model, py::arg("path"), "Inspect model details");

    m.def("compress_data", &compress_data, py::arg("data"), py::arg("compression_type"),
          "Compress data using specified algorithm");
    m.def("decompress_data", &decompress_data, py::arg("data"), py::arg("compression_type"),
          py::arg("uncompressed_size"), "Decompress data using specified algorithm");
    m.def("get_version", &get_version, "Get C++ core version");
    m.def("get_build_info", &get_build_info, "Get build information");
    m.def("get_supported_devices", &get_supported_devices, "Get supported devices");
    m.def("get_supported_operators", &get_supported_operators, "Get supported operators");
    m.def("set_num_threads", &set_num_threads, py::arg("num_threads"), "Set number of threads for CPU operations");
    m.def("get_num_threads", &get_num_threads, "Get current number of threads");
    m.def("clear_cache", &clear_cache, "Clear internal caches");
    m.def("get_memory_usage", &get_memory_usage, "Get memory usage statistics");

    // Registered base first: each later translator is tried before the earlier ones.
    auto& vyn_error = py::register_exception<VYNException>(m, "VYNException", PyExc_Exception);
    // The Python base is Exception, not VYNException, so a Python handler for VYNException does
    // not catch this class.
    auto& loader_error = py::register_exception<LoaderException>(m, "LoaderException", PyExc_Exception);
    auto& engine_error = py::register_exception<EngineException>(m, "EngineException", PyExc_Exception);
    // Must come after the three registrations: it needs their classes, and being last makes it the
    // first one tried.
    register_lenient_message_translator(vyn_error, loader_error, engine_error);

    m.attr("VERSION") = VERSION;
    m.attr("BUILD_DATE") = BUILD_DATE;
    m.attr("CUDA_AVAILABLE") = kCudaAvailable;
    m.attr("COMPRESSION_AVAILABLE") = kCompressionAvailable;
    m.attr("CRYPTO_AVAILABLE") = kCryptoAvailable;
}

}  // namespace vyn::bindings

// The name must equal the built extension's file name, since Python looks for PyInit__vyn_core. An
// exception thrown inside becomes an ImportError.
PYBIND11_MODULE(_vyn_core, m) {
    vyn::bindings::register_module(m);
}
