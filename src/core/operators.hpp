#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/checkpoint.hpp"
#include "core/batch.hpp"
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

// Rows the chain runs between two checkpoints: a few milliseconds at some 10 ns a row. A run of
// fewer rows calls none, and so cannot be stopped once it has begun.
constexpr std::uint64_t kChainCheckpointRows = std::uint64_t{1} << 19;

// What one run reads of an operator's parameters, found once per run by output_width().
struct OperatorParameters {
    const float* weight;
    const float* bias;
    std::uint64_t outputs;
};

// One step of the chain: a row operator, which turns each row of a [rows, width] input into one row
// of its result, whatever the other rows hold. Its operations only read the operator.
struct Operator {
    OperatorType type = static_cast<OperatorType>(0);
    std::unordered_map<std::string, Tensor> parameters;

    virtual ~Operator() = default;
    // The width of the result's rows for an input of shape shape[0..dims) holding `values` values;
    // throws, without computing anything, what a run throws for that input. Fills `found` for the
    // forward calls of the run.
    virtual std::uint64_t output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                                       OperatorParameters& found) const = 0;
    // A block of n rows of `width` values at x -> the same rows of output_width() values at y, both
    // held as planes: value c of row i at c * n + i. The input was checked by output_width(); y
    // does not overlap x, and n is at most kChainRows.
    virtual void forward_planes(const OperatorParameters& found, const float* x, std::uint64_t n,
                                std::uint64_t width, float* y) const = 0;
    // The same for rows held one after the other, in the plain per-row loop: the same bits.
    virtual void forward_rows(const OperatorParameters& found, const float* x, std::uint64_t n,
                              std::uint64_t width, float* y) const = 0;

    // A new tensor computed from `input`; the checkpoint runs between blocks of rows, and what it
    // throws passes out unchanged.
    Tensor forward(const Tensor& input, const Checkpoint& checkpoint) const;
    // The row width the operator reads, when its parameters fix one.
    virtual std::optional<std::uint64_t> input_width() const { return std::nullopt; }
};

// result[b][o] = bias[o] + sum_k weight[o][k] * input[b][k], weight stored [out, in].
struct LinearOperator : Operator {
    std::uint64_t output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                               OperatorParameters& found) const override;
    void forward_planes(const OperatorParameters& found, const float* x, std::uint64_t n, std::uint64_t width,
                        float* y) const override;
    void forward_rows(const OperatorParameters& found, const float* x, std::uint64_t n, std::uint64_t width,
                      float* y) const override;
    std::optional<std::uint64_t> input_width() const override;
};

// x if x > 0 else +0.0 (NaN and -0.0 included).
struct ReLUOperator : Operator {
    std::uint64_t output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                               OperatorParameters& found) const override;
    void forward_planes(const OperatorParameters& found, const float* x, std::uint64_t n, std::uint64_t width,
                        float* y) const override;
    void forward_rows(const OperatorParameters& found, const float* x, std::uint64_t n, std::uint64_t width,
                      float* y) const override;
};

// Row-wise exp(v - row max) / row sum.
struct SoftmaxOperator : Operator {
    std::uint64_t output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                               OperatorParameters& found) const override;
    void forward_planes(const OperatorParameters& found, const float* x, std::uint64_t n, std::uint64_t width,
                        float* y) const override;
    void forward_rows(const OperatorParameters& found, const float* x, std::uint64_t n, std::uint64_t width,
                      float* y) const override;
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
        std::uint64_t width;
        OperatorParameters found;
    };
    // Chains this long keep their steps inline, without an allocation.
    static constexpr std::size_t kInlineSteps = 8;

    const Step* steps() const { return count_ <= kInlineSteps ? inline_ : spilled_.data(); }
    // into() for batches that go through the chain as planes, a block of rows at a time.
    [[gnu::noinline]] void into_planes(float* y, const Checkpoint& checkpoint) const;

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
    // The input through every operator, computed into a new tensor.
    Tensor forward_all(const Tensor& input, const Checkpoint& checkpoint) const;
};

// Source of the built-in network's weights: values 0..32767, one process-wide sequence
// that is never seeded, so every platform draws the same weights.
int next_random();

// The instruction sets of the operators' kernels that this processor runs, widest first: some of
// "avx512", "avx" and "sse2" on x86-64, else "plain"; the widest is used. The checks of the core
// force each in turn with use_kernel_set, and nullptr makes the widest the one in use again.
std::vector<const char*> kernel_sets();
const char* kernel_set();
void use_kernel_set(const char* set);

// Appends Linear(10 -> 3, random weights, zero bias), ReLU and Softmax to the graph.
void append_builtin_network(ExecutionGraph& graph);

}  // namespace vyn
