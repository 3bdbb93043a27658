#include "core/engine.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/errors.hpp"
#include "core/builtin_network.hpp"
#include "format/model_loader.hpp"
#include "format/regular_file.hpp"
#include "format/section_reader.hpp"

namespace vyn {

namespace {

// Every row must be as wide as the first operator reads, when it fixes a width.
void check_row_widths(const Operator& first, const PackedBatch& batch) {
    const std::optional<std::uint64_t> width = first.input_width();
    if (!width) {
        return;
    }
    // Whether any row differs first, in a loop without an exit that the compiler vectorises; the
    // search for the first one only then.
    std::uint64_t differences = batch.ragged() ? 0 : batch.row_size(0) ^ *width;
    for (const std::uint64_t size : batch.row_sizes) {
        differences |= size ^ *width;
    }
    for (std::size_t i = 0; differences != 0 && i < batch.rows(); ++i) {
        const std::uint64_t size = batch.row_size(i);
        if (size != *width) {
            throw EngineException("Input row " + std::to_string(i) + " has " + std::to_string(size) +
                                  " values; the model expects rows of " + std::to_string(*width) + " values");
        }
    }
}

// Warm-up runs, then num_runs timed calls of run_once, each followed by the checkpoint; the samples
// in milliseconds, in run order.
template <typename RunOnce>
std::vector<double> time_runs(int num_runs, RunOnce run_once, const Checkpoint& checkpoint) {
    std::vector<double> samples;
    // A negative count, taken as a size, is beyond any vector: the library's length error.
    samples.reserve(static_cast<std::size_t>(num_runs));
    if (num_runs == 0) {
        // No timed run means no mean, deviation, minimum or maximum to report.
        throw std::invalid_argument("num_runs must be at least 1");
    }

    constexpr int kWarmupRuns = 5;
    for (int i = 0; i < kWarmupRuns; ++i) {
        run_once();
        if (checkpoint) {
            checkpoint();
        }
    }
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < num_runs; ++i) {
        const auto t0 = Clock::now();
        run_once();
        const auto t1 = Clock::now();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count();
        samples.push_back(static_cast<double>(us) / 1000.0);
        if (checkpoint) {
            checkpoint();
        }
    }
    return samples;
}

}  // namespace

Engine::BenchmarkResult summarize_runs(const std::vector<double>& samples_ms) {
    if (samples_ms.empty()) {
        throw std::invalid_argument("no samples to summarize");
    }
    const double n = static_cast<double>(samples_ms.size());
    double sum = 0.0;
    for (double s : samples_ms) {
        sum += s;
    }
    const double mean = sum / n;
    double squares = 0.0;
    for (double s : samples_ms) {
        squares += (s - mean) * (s - mean);
    }
    Engine::BenchmarkResult result;
    result.mean_time_ms = mean;
    result.std_time_ms = std::sqrt(squares / n);  // population deviation: divisor n
    result.min_time_ms = *std::min_element(samples_ms.begin(), samples_ms.end());
    result.max_time_ms = *std::max_element(samples_ms.begin(), samples_ms.end());
    return result;
}

Engine::Engine(Device device)
    : device_(device), model_loaded_(false), graph_(std::make_unique<ExecutionGraph>()) {}

void Engine::load_model(const std::string& path, const Checkpoint& checkpoint) {
    if (!ModelLoader::validate_file(path)) {
        throw EngineException("Invalid VYN file: " + path);
    }
    // What the checkpoint throws stops the load at the caller's wish (KeyboardInterrupt): it is no
    // failure of the file, so it leaves unwrapped.
    std::exception_ptr stopped;
    const Checkpoint noted = [&] {
        try {
            checkpoint();
        } catch (...) {
            stopped = std::current_exception();
            throw;
        }
    };
    try {
        // Build the new state aside so a failure anywhere leaves the engine as it was.
        std::string new_path = path;
        load_model_file(path, checkpoint ? noted : Checkpoint());
        model_path_ = std::move(new_path);
        model_loaded_ = true;
    } catch (const std::exception& e) {
        if (stopped) {
            std::rethrow_exception(stopped);
        }
        throw EngineException(std::string("Failed to load model: ") + e.what());
    }
}

void Engine::load_model_file(const std::string& path, const Checkpoint& checkpoint) {
    RegularFileStream stream(path);
    if (!stream.is_open()) {
        throw LoaderException("Cannot open file: " + path);
    }
    // Every section is read and checked, then dropped: the built-in network needs none of them.
    const ModelFileHeader header = read_header(stream);
    check_sections(stream, header, checkpoint);
    append_builtin_network(*graph_);
}

bool Engine::plan_run(const PackedBatch& batch, ChainRun& run) const {
    if (!model_loaded_) {
        throw EngineException("No model loaded");
    }
    if (batch.rows() == 0 || graph_->operators.empty()) {
        return false;
    }
    // The rows' widths are checked before the chain's shapes, whose refusals they come ahead of;
    // when every row is as wide as the first and the chain takes that width, there is nothing to
    // check, and the first operator's parameters are not looked up twice.
    const Operator& first = *graph_->operators.front();
    try {
        graph_->plan_into(run);
    } catch (...) {
        check_row_widths(first, batch);
        throw;
    }
    const std::uint64_t width = batch.tensor.shape[1];
    std::uint64_t differences = 0;
    for (const std::uint64_t size : batch.row_sizes) {
        differences |= size ^ width;
    }
    if (differences != 0) {
        check_row_widths(first, batch);
    }
    return true;
}

Tensor Engine::run_packed(const PackedBatch& batch, const Checkpoint& checkpoint) {
    ChainRun run(batch.values());
    if (!plan_run(batch, run)) {
        return Tensor({0, 0});
    }
    const RowShape shape = run.result();
    Tensor result({shape.rows, shape.cols});
    result.data.resize(shape.rows * shape.cols);
    run.into(result.data.data(), checkpoint);
    return result;
}

Engine::BenchmarkResult Engine::benchmark_packed(const PackedBatch& batch, int num_runs,
                                                 const Checkpoint& checkpoint) {
    if (!model_loaded_) {
        throw EngineException("No model loaded for benchmarking");
    }
    const auto run_once = [&] {
        ChainRun run(batch.values());
        if (plan_run(batch, run)) {
            const RowShape shape = run.result();
            // The run writes every value: the memory is not filled first.
            const std::unique_ptr<float[]> result(new float[shape.rows * shape.cols]);
            run.into(result.get(), checkpoint);
        }
    };
    return summarize_runs(time_runs(num_runs, run_once, checkpoint));
}

std::vector<std::vector<float>> Engine::run(const std::vector<std::vector<float>>& inputs) {
    return unpack_rows(run_packed(pack_rows(inputs)));
}

Engine::BenchmarkResult Engine::benchmark(const std::vector<std::vector<float>>& inputs, int num_runs,
                                          const Checkpoint& checkpoint) {
    return benchmark_packed(pack_rows(inputs), num_runs, checkpoint);
}

std::string Engine::get_model_info() const {
    if (!model_loaded_) {
        return "No model loaded";
    }
    return "Model: " + model_path_ + "\nDevice: " + device_name(device_) +
           "\nOperators: " + std::to_string(graph_->operators.size());
}

}  // namespace vyn
