#include "core/operators.hpp"

#include <atomic>
#include <cmath>
#include <string>

#include "core/errors.hpp"

namespace vyn {

namespace {

// Rows of `width` values must fill exactly `data.size()`; otherwise an operator would read
// outside the tensor or mix rows.
void require_rows(const Tensor& t, std::uint64_t width, const char* op) {
    if (t.shape.size() != 2 || t.shape[1] != width ||
        (width != 0 && t.shape[0] > t.data.size() / width) || t.shape[0] * width != t.data.size()) {
        std::string got = "shape [";
        for (std::size_t i = 0; i < t.shape.size(); ++i) {
            got += (i ? ", " : "") + std::to_string(t.shape[i]);
        }
        got += "] with " + std::to_string(t.data.size()) + " values";
        throw EngineException(std::string(op) + " operator expects rows of " + std::to_string(width) +
                              " values, got " + got);
    }
}

}  // namespace

Tensor LinearOperator::forward(const Tensor& input) const {
    const Tensor& weight = parameters.at("weight");
    const Tensor& bias = parameters.at("bias");
    if (weight.shape.size() != 2 || weight.data.size() != weight.shape[0] * weight.shape[1] ||
        bias.data.size() < weight.shape[0]) {
        throw EngineException("Linear operator has malformed parameters");
    }
    const std::uint64_t out = weight.shape[0];
    const std::uint64_t in = weight.shape[1];
    require_rows(input, in, "Linear");
    const std::uint64_t batch = input.shape[0];

    Tensor result({batch, out});
    result.data.resize(batch * out);
    const float* w = weight.data.data();
    const float* x = input.data.data();
    float* y = result.data.data();
    for (std::uint64_t b = 0; b < batch; ++b) {
        const float* row = x + b * in;
        for (std::uint64_t o = 0; o < out; ++o) {
            const float* wrow = w + o * in;
            float acc = bias.data[o];
            for (std::uint64_t k = 0; k < in; ++k) {
                // Rounded product, then rounded sum: the build forbids contraction into FMA.
                acc = acc + wrow[k] * row[k];
            }
            y[b * out + o] = acc;
        }
    }
    return result;
}

Tensor ReLUOperator::forward(const Tensor& input) const {
    Tensor result = input;
    for (float& v : result.data) {
        v = v > 0.0f ? v : 0.0f;
    }
    return result;
}

Tensor SoftmaxOperator::forward(const Tensor& input) const {
    Tensor result = input;
    if (input.shape.size() != 2) {
        throw EngineException("Softmax operator expects a two-dimensional input");
    }
    const std::uint64_t cols = input.shape[1];
    require_rows(input, cols, "Softmax");
    const std::uint64_t rows = input.shape[0];
    if (cols == 0) {
        return result;
    }
    for (std::uint64_t r = 0; r < rows; ++r) {
        float* row = result.data.data() + r * cols;
        float m = row[0];
        for (std::uint64_t c = 1; c < cols; ++c) {
            if (row[c] > m) {
                m = row[c];
            }
        }
        float sum = 0.0f;
        for (std::uint64_t c = 0; c < cols; ++c) {
            const float e = std::exp(row[c] - m);
            row[c] = e;
            sum = sum + e;
        }
        for (std::uint64_t c = 0; c < cols; ++c) {
            row[c] = row[c] / sum;
        }
    }
    return result;
}

std::vector<Tensor> ExecutionGraph::execute(const std::vector<Tensor>& inputs) const {
    if (inputs.empty() || operators.empty()) {
        return {};
    }
    Tensor current = inputs.front();
    for (const auto& op : operators) {
        current = op->forward(current);
    }
    std::vector<Tensor> outputs;
    outputs.push_back(std::move(current));
    return outputs;
}

bool ExecutionGraph::first_input_width(std::uint64_t& width) const {
    if (operators.empty() || operators.front()->type != OperatorType::Linear) {
        return false;
    }
    const auto it = operators.front()->parameters.find("weight");
    if (it == operators.front()->parameters.end() || it->second.shape.size() != 2) {
        return false;
    }
    width = it->second.shape[1];
    return true;
}

int next_random() {
    // The classic 32-bit linear congruential generator starting at 1, upper 15 bits returned.
    static std::atomic<std::uint32_t> state{1};
    std::uint32_t old = state.load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        next = old * 214013u + 2531011u;
    } while (!state.compare_exchange_weak(old, next, std::memory_order_relaxed));
    return static_cast<int>((next >> 16) & 0x7FFFu);
}

void append_builtin_network(ExecutionGraph& graph) {
    auto linear = std::make_unique<LinearOperator>();
    linear->type = OperatorType::Linear;

    Tensor weight({3, 10});
    weight.data.resize(30);
    for (std::size_t i = 0; i < weight.data.size(); ++i) {
        const float r = static_cast<float>(next_random());
        weight.data[i] = (r / 32767.0f - 0.5f) * 0.1f;
    }
    Tensor bias({3});
    bias.data.resize(3, 0.0f);
    linear->parameters["weight"] = weight;
    linear->parameters["bias"] = bias;

    auto relu = std::make_unique<ReLUOperator>();
    relu->type = OperatorType::ReLU;
    auto softmax = std::make_unique<SoftmaxOperator>();
    softmax->type = OperatorType::Softmax;

    graph.operators.reserve(graph.operators.size() + 3);
    graph.operators.push_back(std::move(linear));
    graph.operators.push_back(std::move(relu));
    graph.operators.push_back(std::move(softmax));
}

}  // namespace vyn
