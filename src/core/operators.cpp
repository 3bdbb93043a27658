#include "core/operators.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.hpp"

namespace vyn {

namespace {

// True when `rows` rows of `cols` values are exactly `size` values; the product is never formed,
// so a hostile shape cannot wrap it around to the size.
bool rows_fill(std::uint64_t rows, std::uint64_t cols, std::uint64_t size) {
    return cols == 0 ? size == 0 : size % cols == 0 && size / cols == rows;
}

[[noreturn, gnu::noinline]] void refuse_rows(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                                            std::optional<std::uint64_t> width, const char* op) {
    const bool matrix = dims == 2;
    const std::string expected = width    ? "rows of " + std::to_string(*width) + " values"
                                 : matrix ? "rows of " + std::to_string(shape[1]) + " values"
                                          : "a two-dimensional input";
    std::string got = "shape [";
    for (std::size_t i = 0; i < dims; ++i) {
        got += (i ? ", " : "") + std::to_string(shape[i]);
    }
    got += "] with " + std::to_string(values) + " values";
    throw EngineException(std::string(op) + " operator expects " + expected + ", got " + got);
}

// The input must be [rows, width] with exactly rows * width values; otherwise an operator would
// read outside the tensor or mix rows. Without a width, any one width will do.
inline void require_rows(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                         std::optional<std::uint64_t> width, const char* op) {
    if (dims != 2 || shape[1] != width.value_or(shape[1]) || !rows_fill(shape[0], shape[1], values)) {
        refuse_rows(shape, dims, values, width, op);
    }
}

// Asks the processor to start loading rows [begin, end) of `cols` values at x while the rows before
// them are computed: a batch that is not in the cache (any batch, after a collection has walked
// the heap) would otherwise wait for memory at every block.
void prefetch_rows(const float* x, std::uint64_t begin, std::uint64_t end, std::uint64_t cols) {
    constexpr std::uint64_t kLineValues = 64 / sizeof(float);
    for (std::uint64_t v = begin * cols; v < end * cols; v += kLineValues) {
        __builtin_prefetch(x + v);
    }
}

// Batches of fewer rows go through the chain as one block, in buffers small enough to keep the
// stack of a short call small.
constexpr std::uint64_t kFewRows = 16;
constexpr std::uint64_t kFewRowsValues = 512;

}  // namespace

OperatorPlan LinearOperator::plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const {
    const Tensor& weight = parameters.at("weight");
    const Tensor& bias = parameters.at("bias");
    if (weight.shape.size() != 2 || !rows_fill(weight.shape[0], weight.shape[1], weight.data.size()) ||
        bias.data.size() < weight.shape[0]) {
        throw EngineException("Linear operator has malformed parameters");
    }
    require_rows(shape, dims, values, weight.shape[1], "Linear");
    return {weight.shape[0], weight.data.data(), bias.data.data()};
}

void LinearOperator::forward(const KernelSet& kernels, const OperatorPlan& plan, const float* x, std::uint64_t n,
                             std::uint64_t width, float* y) const {
    kernels.linear(x, n, width, plan.weight, plan.bias, plan.width, y);
}

std::optional<std::uint64_t> LinearOperator::input_width() const {
    const auto weight = parameters.find("weight");
    if (weight == parameters.end() || weight->second.shape.size() != 2) {
        return std::nullopt;
    }
    return weight->second.shape[1];
}

OperatorPlan ReLUOperator::plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const {
    require_rows(shape, dims, values, std::nullopt, "ReLU");
    return {shape[1], nullptr, nullptr};
}

void ReLUOperator::forward(const KernelSet& kernels, const OperatorPlan&, const float* x, std::uint64_t n,
                           std::uint64_t width, float* y) const {
    kernels.relu(x, n * width, y);
}

OperatorPlan SoftmaxOperator::plan(const std::uint64_t* shape, std::size_t dims, std::uint64_t values) const {
    require_rows(shape, dims, values, std::nullopt, "Softmax");
    return {shape[1], nullptr, nullptr};
}

void SoftmaxOperator::forward(const KernelSet& kernels, const OperatorPlan&, const float* x, std::uint64_t n,
                              std::uint64_t width, float* y) const {
    kernels.softmax(x, n, width, y);
}

void ChainRun::then(const Operator& op) {
    Step step{&op, {0, nullptr, nullptr}};
    if (count_ == 0) {
        step.plan = op.plan(input_.shape, input_.dims, input_.size);
    } else {
        // The first step took a two-dimensional input.
        const std::uint64_t shape[2] = {input_.shape[0], steps()[count_ - 1].plan.width};
        step.plan = op.plan(shape, 2, shape[0] * shape[1]);
    }
    if (count_ < kInlineSteps) {
        inline_[count_] = step;
    } else {
        if (count_ == kInlineSteps) {
            spilled_.assign(inline_, inline_ + kInlineSteps);
        }
        spilled_.push_back(step);
    }
    widest_ = std::max(widest_, step.plan.width);
    ++count_;
}

RowShape ChainRun::result() const {
    return {input_.shape[0], steps()[count_ - 1].plan.width};
}

bool ChainRun::may_stop() const {
    return input_.shape[0] > kChainCheckpointRows;
}

void ChainRun::into(float* y, const Checkpoint& checkpoint) const {
    const std::uint64_t rows = input_.shape[0];
    if (rows == 0) {
        return;
    }
    if (rows < kFewRows && widest_ <= kFewRowsValues / rows) {
        float buffers[2][kFewRowsValues];
        float* const both[2] = {buffers[0], buffers[1]};
        block(kernels(), input_.data, rows, both, y);
        return;
    }
    into_planes(y, checkpoint);
}

void ChainRun::block(const KernelSet& kernels, const float* x, std::uint64_t n, float* const buffers[2],
                     float* y) const {
    const Step* const step = steps();
    // One row is its own plane: it is read and written where it lies.
    const bool one_row = n == 1;
    std::uint64_t width = input_.shape[1];
    const float* from = x;
    if (!one_row) {
        kernels.to_planes(x, n, width, buffers[0]);
        from = buffers[0];
    }
    for (std::size_t i = 0; i < count_; ++i) {
        float* const to = one_row && i + 1 == count_ ? y : buffers[(i + 1) % 2];
        step[i].op->forward(kernels, step[i].plan, from, n, width, to);
        from = to;
        width = step[i].plan.width;
    }
    if (!one_row) {
        kernels.from_planes(from, n, width, y);
    }
}

void ChainRun::into_planes(float* y, const Checkpoint& checkpoint) const {
    const std::uint64_t widest = widest_;
    const std::uint64_t rows = input_.shape[0];
    const std::uint64_t in = input_.shape[1];
    const std::uint64_t out = steps()[count_ - 1].plan.width;
    const std::uint64_t block_rows = std::min(rows, kChainRows);
    // On the heap: the checkpoint may run a signal handler that calls the engine again, and every
    // call nested so would hold buffers of its own on the C stack. Every value of a buffer is
    // written before it is read.
    const std::unique_ptr<float[]> scratch(new float[2 * block_rows * widest]);
    float* const buffers[2] = {scratch.get(), scratch.get() + block_rows * widest};
    const float* x = input_.data;
    const KernelSet& k = kernels();
    static_assert(kChainCheckpointRows % kChainRows == 0, "a checkpoint block is whole chain blocks");
    for_each_block(rows, kChainCheckpointRows, checkpoint, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t b = begin; b < end; b += kChainRows) {
            const std::uint64_t n = std::min(kChainRows, end - b);
            prefetch_rows(x, std::min(rows, b + n), std::min(rows, b + n + kChainRows), in);
            block(k, x + b * in, n, buffers, y + b * out);
        }
    });
}

void ExecutionGraph::plan_into(ChainRun& run) const {
    for (const std::unique_ptr<Operator>& op : operators) {
        run.then(*op);
    }
}

}  // namespace vyn
