#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/checkpoint.hpp"
#include "core/tensor.hpp"

namespace vyn {

enum class OperatorType : std::int32_t {
    Linear = 1,
    ReLU = 2,
    Softmax = 4,
};

// Rows the chain runs through all its operators at a time: the intermediate rows of a block stay
// in the first-level cache, in two buffers reused from block to block.
constexpr std::uint64_t kChainRows = 256;

// One step of the chain: a row operator, which turns each row of a [rows, width] input into one row
// of its result, whatever the other rows hold. Its operations only read the operator; forward()
// calls the checkpoint between blocks of rows (Checkpoint), and what the checkpoint throws passes
// out unchanged.
struct Operator {
    OperatorType type = static_cast<OperatorType>(0);
    std::unordered_map<std::string, Tensor> parameters;

    virtual ~Operator() = default;
    // The width of the result's rows for an input of `shape` holding `values` values; throws,
    // without computing anything, what forward() throws for that input.
    virtual std::uint64_t output_width(const std::vector<std::uint64_t>& shape, std::uint64_t values) const = 0;
    // A block of n rows of `width` values at x -> the same rows of output_width() values at y, both
    // held as planes: value c of row i at c * n + i. The input was checked by output_width(); y
    // does not overlap x, and n is at most kChainRows.
    virtual void forward_planes(const float* x, std::uint64_t n, std::uint64_t width, float* y) const = 0;

    // A new tensor computed from `input`.
    Tensor forward(const Tensor& input, const Checkpoint& checkpoint) const;
    // The row width the operator reads, when its parameters fix one.
    virtual std::optional<std::uint64_t> input_width() const { return std::nullopt; }
};

// result[b][o] = bias[o] + sum_k weight[o][k] * input[b][k], weight stored [out, in].
struct LinearOperator : Operator {
    std::uint64_t output_width(const std::vector<std::uint64_t>& shape, std::uint64_t values) const override;
    void forward_planes(const float* x, std::uint64_t n, std::uint64_t width, float* y) const override;
    std::optional<std::uint64_t> input_width() const override;
};

// x if x > 0 else +0.0 (NaN and -0.0 included).
struct ReLUOperator : Operator {
    std::uint64_t output_width(const std::vector<std::uint64_t>& shape, std::uint64_t values) const override;
    void forward_planes(const float* x, std::uint64_t n, std::uint64_t width, float* y) const override;
};

// Row-wise exp(v - row max) / row sum.
struct SoftmaxOperator : Operator {
    std::uint64_t output_width(const std::vector<std::uint64_t>& shape, std::uint64_t values) const override;
    void forward_planes(const float* x, std::uint64_t n, std::uint64_t width, float* y) const override;
};


struct ExecutionGraph {
    std::vector<std::unique_ptr<Operator>> operators;

    // One tensor through every operator in order; needs an operator. Every operator's input
    // shape is checked for the whole input first, so a refusal names the whole batch's shape and
    // nothing runs before it. The chain is the one there was when the call began: a checkpoint
    // that loads a model meanwhile appends operators that this call does not run.
    Tensor forward_all(const Tensor& input, const Checkpoint& checkpoint) const;
    // The row width after each operator for `input`, with the refusals of forward_all, without
    // running; needs an operator.
    std::vector<std::uint64_t> output_widths(const Tensor& input) const;
};

// Source of the built-in network's weights: values 0..32767, one process-wide sequence
// that is never seeded, so every platform draws the same weights.
int next_random();

// The instruction set of the operators' kernels: "avx", "sse2" or "plain", the widest the
// processor allows, or with `baseline` the one every processor of the build's architecture has.
// The checks of the core run each in turn, use_baseline_kernels(true) forcing the baseline one.
const char* kernel_set(bool baseline = false);
void use_baseline_kernels(bool baseline);

// Appends Linear(10 -> 3, random weights, zero bias), ReLU and Softmax to the graph.
void append_builtin_network(ExecutionGraph& graph);

}  // namespace vyn
