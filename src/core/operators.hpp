#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/checkpoint.hpp"
#include "core/tensor.hpp"

namespace vyn {

enum class OperatorType : std::int32_t {
    Linear = 1,
    ReLU = 2,
    Softmax = 4,
};

// One step of the chain. Its operations only read the operator, and call the checkpoint between
// blocks of rows (Checkpoint); what the checkpoint throws passes out unchanged.
struct Operator {
    OperatorType type = static_cast<OperatorType>(0);
    std::unordered_map<std::string, Tensor> parameters;

    virtual ~Operator() = default;
    // A new tensor computed from `input`.
    virtual Tensor forward(const Tensor& input, const Checkpoint& checkpoint) const = 0;
    // The same result in place of `tensor`, which the chain owns; without a cheaper way, a
    // forward() and a move.
    virtual void forward_in_place(Tensor& tensor, const Checkpoint& checkpoint) const {
        tensor = forward(tensor, checkpoint);
    }
    // The row width the operator reads, when its parameters fix one.
    virtual std::optional<std::uint64_t> input_width() const { return std::nullopt; }
};

// An operator whose result has its input's shape and is computed over the input's own values.
// It writes only the in-place step; forward() is that step on a copy, so neither can be missed.
struct InPlaceOperator : Operator {
    Tensor forward(const Tensor& input, const Checkpoint& checkpoint) const final;
    void forward_in_place(Tensor& tensor, const Checkpoint& checkpoint) const override = 0;
};

// result[b][o] = bias[o] + sum_k weight[o][k] * input[b][k], weight stored [out, in].
struct LinearOperator : Operator {
    Tensor forward(const Tensor& input, const Checkpoint& checkpoint) const override;
    std::optional<std::uint64_t> input_width() const override;
};

// x if x > 0 else +0.0 (NaN and -0.0 included).
struct ReLUOperator : InPlaceOperator {
    void forward_in_place(Tensor& tensor, const Checkpoint& checkpoint) const override;
};

// Row-wise exp(v - row max) / row sum.
struct SoftmaxOperator : InPlaceOperator {
    void forward_in_place(Tensor& tensor, const Checkpoint& checkpoint) const override;
};

struct ExecutionGraph {
    std::vector<std::unique_ptr<Operator>> operators;

    // One tensor through every operator in order, without copying it first; needs an operator.
    // The operators are read by index: a checkpoint that loads a model meanwhile only appends.
    Tensor forward_all(const Tensor& input, const Checkpoint& checkpoint) const;
};

// Source of the built-in network's weights: values 0..32767, one process-wide sequence
// that is never seeded, so every platform draws the same weights.
int next_random();

// Appends Linear(10 -> 3, random weights, zero bias), ReLU and Softmax to the graph.
void append_builtin_network(ExecutionGraph& graph);

}  // namespace vyn
