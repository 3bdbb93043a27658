#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/checkpoint.hpp"
#include "base/pacing.hpp"
#include "core/batch.hpp"
#include "core/kernels.hpp"
#include "core/tensor.hpp"

namespace vyn {

enum class OperatorType : std::int32_t {
    Linear = 1,
    ReLU = 2,
    Softmax = 4,
};

// What a run of an operator reads besides its input, found once, when the operator checks the input.
struct OperatorPlan {
    std::uint64_t width;  // of the result's rows
    const float* weight;
    const float* bias;
};

// One step of the chain: a row operator, which turns each row of a [rows, width] input into one row
// of its result, whatever the other rows hold. Its operations only read the operator.
struct Operator {
    OperatorType type = static_cast<OperatorType>(0);
    std::unordered_map<std::string, Tensor> parameters;

    virtual ~Operator() = default;
    // What a run computes for an input of shape shape[0..dims) holding `values` values; throws,
    // without computing anything, what a run throws for that input.
    virtual OperatorPlan plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const = 0;
    // A block of n rows of `width` values at x -> the same rows of plan.width values at y, both held
    // as planes (value c of row i at c * n + i), by `kernels`. The input was checked by plan(); y
    // does not overlap x, and n is at most kChainRows.
    virtual void forward(const KernelSet& kernels, const OperatorPlan& plan, const float* x, std::uint64_t n,
                         std::uint64_t width, float* y) const = 0;
    // The row width the operator reads, when its parameters fix one.
    virtual std::optional<std::uint64_t> input_width() const { return std::nullopt; }
};

// result[b][o] = bias[o] + sum_k weight[o][k] * input[b][k], weight stored [out, in].
struct LinearOperator : Operator {
    OperatorPlan plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const override;
    void forward(const KernelSet& kernels, const OperatorPlan& plan, const float* x, std::uint64_t n,
                 std::uint64_t width, float* y) const override;
    std::optional<std::uint64_t> input_width() const override;
};

// x if x > 0 else +0.0 (NaN and -0.0 included).
struct ReLUOperator : Operator {
    OperatorPlan plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const override;
    void forward(const KernelSet& kernels, const OperatorPlan& plan, const float* x, std::uint64_t n,
                 std::uint64_t width, float* y) const override;
};

// Row-wise exp(v - row max) / row sum.
struct SoftmaxOperator : Operator {
    OperatorPlan plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const override;
    void forward(const KernelSet& kernels, const OperatorPlan& plan, const float* x, std::uint64_t n,
                 std::uint64_t width, float* y) const override;
};

// One input through a chain of operators, every operator's input shape checked for the whole
// input as it is added, so that a refusal names the whole batch's shape and nothing runs before
// it; then into() computes the result. It reads the input and the operators where they lie, and
// they must stay there until it is done.
class ChainRun {
public:
    // The steps are left unset until then() fills them: a run of a short chain costs little.
    explicit ChainRun(const TensorView& input) : input_(input), widest_(input.dims == 2 ? input.shape[1] : 0) {}
    // Its unused steps hold nothing to copy.
    ChainRun(const ChainRun&) = delete;
    ChainRun& operator=(const ChainRun&) = delete;

    // Adds `op` as the next step, with its refusals.
    void then(const Operator& op);
    // [rows, width after the last step]; needs a step.
    RowShape result() const;
    // Whether into() calls the checkpoint (more than kChainCheckpointRows rows), which may end it
    // with the result half written.
    bool may_stop() const;
    // The result's rows * width values, written to y, which must not overlap the input.
    void into(float* y, const Checkpoint& checkpoint) const;

private:
    struct Step {
        const Operator* op;
        OperatorPlan plan;
    };
    // Chains this long keep their steps inline, without an allocation.
    static constexpr std::size_t kInlineSteps = 8;

    const Step* steps() const { return count_ <= kInlineSteps ? inline_ : spilled_.data(); }
    // into() for all but a few rows, a block of kChainRows rows at a time. Out of line, so that a
    // call of a few rows does not set up its buffers (benchmarks/call_instructions.py, 1 row).
    [[gnu::noinline]] void into_planes(float* y, const Checkpoint& checkpoint) const;
    // n rows at x through every step, as planes in the two buffers of n * widest_ values, into the
    // rows at y.
    void block(const KernelSet& kernels, const float* x, std::uint64_t n, float* const buffers[2], float* y) const;

    TensorView input_;
    std::size_t count_ = 0;
    std::uint64_t widest_;  // of the input's rows and every step's
    Step inline_[kInlineSteps];
    std::vector<Step> spilled_;
};

struct ExecutionGraph {
    std::vector<std::unique_ptr<Operator>> operators;

    // Adds every operator to `run`, which holds no step yet, with their refusals; needs an
    // operator. The chain is the one there is now: a checkpoint that loads a model during the
    // run's into() appends operators that the run does not use.
    void plan_into(ChainRun& run) const;
};

}  // namespace vyn
