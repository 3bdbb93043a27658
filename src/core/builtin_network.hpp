#pragma once

#include "core/operators.hpp"

namespace vyn {

// Source of the built-in network's weights: values 0..32767, one process-wide sequence
// that is never seeded, so every platform draws the same weights.
int next_random();

// Appends Linear(10 -> 3, random weights, zero bias), ReLU and Softmax to the graph.
void append_builtin_network(ExecutionGraph& graph);

}  // namespace vyn
