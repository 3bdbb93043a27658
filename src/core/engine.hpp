#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/batch.hpp"
#include "core/device.hpp"
#include "core/operators.hpp"
#include "core/tensor.hpp"
#include "format/section_bytes.hpp"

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

    void load_model(const std::string& path);
    std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& inputs);
    Device get_device() const { return device_; }
    bool is_model_loaded() const { return model_loaded_; }
    std::string get_model_info() const;
    BenchmarkResult benchmark(const std::vector<std::vector<float>>& inputs, int num_runs);

    // run() and benchmark() for a batch that the binding has packed already. run_packed returns
    // the final tensor [rows, outputs] ([0, 0] for an empty batch) rather than one vector per row;
    // checks, messages and results are those of run().
    Tensor run_packed(const PackedBatch& batch);
    BenchmarkResult benchmark_packed(const PackedBatch& batch, int num_runs);

private:
    void load_model_file(const std::string& path);
    void build_network(const SectionBytes& graph, const SectionBytes& weights,
                       const std::unordered_map<std::string, std::string>& metadata);
    static std::vector<Tensor> prepare_inputs(const std::vector<std::vector<float>>& inputs);
    static std::vector<std::vector<float>> collect_outputs(const std::vector<Tensor>& outputs);

    Device device_;
    bool model_loaded_;
    std::string model_path_;
    std::unique_ptr<ExecutionGraph> graph_;
    std::unordered_map<std::string, std::string> metadata_;
};

}  // namespace vyn
