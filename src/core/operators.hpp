#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tensor.hpp"

namespace vyn {

enum class OperatorType : std::int32_t {
    Linear = 1,
    ReLU = 2,
    Softmax = 4,
};

// One step of the chain. forward() builds a new tensor and leaves the operator untouched.
struct Operator {
    OperatorType type = static_cast<OperatorType>(0);
    std::unordered_map<std::string, Tensor> parameters;
    std::unordered_map<std::string, std::int64_t> scalar_attributes;
    std::unordered_map<std::string, std::string> string_attributes;

    virtual ~Operator() = default;
    virtual Tensor forward(const Tensor& input) const = 0;
};

// result[b][o] = bias[o] + sum_k weight[o][k] * input[b][k], weight stored [out, in].
struct LinearOperator : Operator {
    Tensor forward(const Tensor& input) const override;
};

// x if x > 0 else +0.0 (NaN and -0.0 included).
struct ReLUOperator : Operator {
    Tensor forward(const Tensor& input) const override;
};

// Row-wise exp(v - row max) / row sum.
struct SoftmaxOperator : Operator {
    Tensor forward(const Tensor& input) const override;
};

struct ExecutionGraph {
    std::vector<std::unique_ptr<Operator>> operators;

    // One tensor through every operator in order, without copying it first; needs an operator.
    Tensor forward_all(const Tensor& input) const;

    // Row width the first operator reads, when it is a Linear layer.
    bool first_input_width(std::uint64_t& width) const;
};

// Source of the built-in network's weights: values 0..32767, one process-wide sequence
// that is never seeded, so every platform draws the same weights.
int next_random();

// Appends Linear(10 -> 3, random weights, zero bias), ReLU and Softmax to the graph.
void append_builtin_network(ExecutionGraph& graph);

}  // namespace vyn
