/*
 * Appends a linear layer, a ReLU and a softmax to a graph, in that order. The weights come from a
 * generator shared by the whole process, so a second network continues the sequence instead of
 * repeating it.
 */
#include "core/builtin_network.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vyn {

int next_random() {
    // The classic 32-bit linear congruential generator starting at 1, upper 15 bits returned.
    static std::atomic<std::uint32_t> state{1};
    std::uint32_t old = state.load(std::memory_order_relaxed);
    std::uint32_t next;
    // A failed exchange reloads old, so next is recomputed and no two threads take the same step.
    // From 1 the state becomes 2745024, which returns 41.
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
        // Maps 0..32767 onto -0.05..0.05.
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
