#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "base/checkpoint.hpp"
#include "core/device.hpp"
#include "core/operators.hpp"
#include "core/tensor.hpp"

namespace vyn {

class Engine {
public:
    struct BenchmarkResult {
        double mean_time_ms;
        double std_time_ms;
        double min_time_ms;
        double max_time_ms;
    };

    explicit Engine(Device device);

    // A failed load changes nothing. The checkpoint is called between blocks of a section's bytes;
    // whatever it throws ends the load unchanged, where a failure of the file is wrapped in an
    // EngineException.
    void load_model(const std::string& path, const Checkpoint& checkpoint = {});
    Device get_device() const { return device_; }
    bool is_model_loaded() const { return model_loaded_; }
    std::string get_model_info() const;

    // The run: the final tensor [rows, outputs], [0, 0] for an empty batch. The checkpoint is
    // called between blocks of rows of every operator; whatever it throws ends the run and
    // leaves the engine as it was.
    Tensor run_packed(const PackedBatch& batch, const Checkpoint& checkpoint = {});
    // Makes `run`, a ChainRun of batch.values() without steps, run_packed's run of the batch: its
    // refusals made, nothing computed yet. False, with nothing to run, for an empty batch, whose
    // result is [0, 0].
    bool plan_run(const PackedBatch& batch, ChainRun& run) const;
    // The benchmark also calls it after every run, outside the timed intervals.
    BenchmarkResult benchmark_packed(const PackedBatch& batch, int num_runs, const Checkpoint& checkpoint = {});

    // The same for C++ callers holding one vector per row.
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& inputs);
    BenchmarkResult benchmark(const std::vector<std::vector<float>>& inputs, int num_runs,
                              const Checkpoint& checkpoint = {});

private:
    void load_model_file(const std::string& path, const Checkpoint& checkpoint);

    Device device_;
    bool model_loaded_;
    std::string model_path_;
    std::unique_ptr<ExecutionGraph> graph_;
};

// Mean, population standard deviation, minimum and maximum of run times in milliseconds, summed
// in the order given; needs at least one sample.
Engine::BenchmarkResult summarize_runs(const std::vector<double>& samples_ms);

}  // namespace vyn
