#include "core/operators.hpp"

#include <atomic>
#include <cmath>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "base/errors.hpp"

namespace vyn {

namespace {

// True when `rows` rows of `cols` values are exactly `size` values; the product is never formed,
// so a hostile shape cannot wrap it around to the size.
bool rows_fill(std::uint64_t rows, std::uint64_t cols, std::uint64_t size) {
    return cols == 0 ? size == 0 : size % cols == 0 && size / cols == rows;
}

// The input must be [rows, width] with exactly rows * width values; otherwise an operator would
// read outside the tensor or mix rows. Without a width, any one width will do.
void require_rows(const Tensor& t, std::optional<std::uint64_t> width, const char* op) {
    const bool matrix = t.shape.size() == 2;
    if (matrix && t.shape[1] == width.value_or(t.shape[1]) && rows_fill(t.shape[0], t.shape[1], t.data.size())) {
        return;
    }
    const std::string expected = width    ? "rows of " + std::to_string(*width) + " values"
                                 : matrix ? "rows of " + std::to_string(t.shape[1]) + " values"
                                          : "a two-dimensional input";
    std::string got = "shape [";
    for (std::size_t i = 0; i < t.shape.size(); ++i) {
        got += (i ? ", " : "") + std::to_string(t.shape[i]);
    }
    got += "] with " + std::to_string(t.data.size()) + " values";
    throw EngineException(std::string(op) + " operator expects " + expected + ", got " + got);
}

// Rows are independent, so where the processor has 4-lane vectors the Linear layer runs four rows
// side by side, one per lane. Each row still gets ((bias + w0 * x0) + w1 * x1) + ..., every product
// and every sum rounded to single precision in that order: the plain loop's result, bit for bit.
#if defined(__SSE2__)
constexpr std::uint64_t kRowBlock = 4;
constexpr std::uint64_t kMaxBlockedWidth = 64;

// Rows x[0..3] of `in` values each -> y[0..3] of `out` values each.
void linear_row_block(const float* x, const float* w, const float* bias, std::uint64_t in, std::uint64_t out,
                      float* y) {
    alignas(16) float columns[kMaxBlockedWidth * kRowBlock];  // columns[k * 4 + l]: value k of row l
    std::uint64_t k = 0;
    for (; k + 4 <= in; k += 4) {
        __m128 r0 = _mm_loadu_ps(x + k);
        __m128 r1 = _mm_loadu_ps(x + in + k);
        __m128 r2 = _mm_loadu_ps(x + 2 * in + k);
        __m128 r3 = _mm_loadu_ps(x + 3 * in + k);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_store_ps(columns + k * 4, r0);
        _mm_store_ps(columns + k * 4 + 4, r1);
        _mm_store_ps(columns + k * 4 + 8, r2);
        _mm_store_ps(columns + k * 4 + 12, r3);
    }
    for (; k < in; ++k) {
        for (std::uint64_t l = 0; l < 4; ++l) {
            columns[k * 4 + l] = x[l * in + k];
        }
    }
    for (std::uint64_t o = 0; o < out; ++o) {
        const float* wrow = w + o * in;
        __m128 acc = _mm_set1_ps(bias[o]);
        for (k = 0; k < in; ++k) {
            acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(wrow[k]), _mm_load_ps(columns + k * 4)));
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, acc);
        for (std::uint64_t l = 0; l < 4; ++l) {
            y[l * out + o] = lanes[l];
        }
    }
}
#endif

// Rows [begin, end) of the Linear layer. Every checkpoint block but the last is a whole number of
// four-row blocks, so the lanes see the rows they would see in one pass; either way each row's
// result is the plain loop's.
static_assert(kCheckpointRows % 4 == 0, "checkpoint blocks split no four-row block");
void linear_rows(const float* x, const float* w, const float* bias, std::uint64_t in, std::uint64_t out, float* y,
                 std::uint64_t begin, std::uint64_t end) {
    std::uint64_t b = begin;
#if defined(__SSE2__)
    if (in <= kMaxBlockedWidth) {
        for (; b + kRowBlock <= end; b += kRowBlock) {
            linear_row_block(x + b * in, w, bias, in, out, y + b * out);
        }
    }
#endif
    for (; b < end; ++b) {
        const float* row = x + b * in;
        for (std::uint64_t o = 0; o < out; ++o) {
            const float* wrow = w + o * in;
            float acc = bias[o];
            for (std::uint64_t k = 0; k < in; ++k) {
                // Rounded product, then rounded sum: the build forbids contraction into FMA.
                acc = acc + wrow[k] * row[k];
            }
            y[b * out + o] = acc;
        }
    }
}

}  // namespace

Tensor LinearOperator::forward(const Tensor& input, const Checkpoint& checkpoint) const {
    const Tensor& weight = parameters.at("weight");
    const Tensor& bias = parameters.at("bias");
    if (weight.shape.size() != 2 || !rows_fill(weight.shape[0], weight.shape[1], weight.data.size()) ||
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
    const float* bias_values = bias.data.data();
    float* y = result.data.data();
    for_each_block(batch, kCheckpointRows, checkpoint, [=](std::uint64_t begin, std::uint64_t end) {
        linear_rows(x, w, bias_values, in, out, y, begin, end);
    });
    return result;
}

std::optional<std::uint64_t> LinearOperator::input_width() const {
    const auto weight = parameters.find("weight");
    if (weight == parameters.end() || weight->second.shape.size() != 2) {
        return std::nullopt;
    }
    return weight->second.shape[1];
}

Tensor InPlaceOperator::forward(const Tensor& input, const Checkpoint& checkpoint) const {
    Tensor result = input;
    forward_in_place(result, checkpoint);
    return result;
}

void ReLUOperator::forward_in_place(Tensor& tensor, const Checkpoint& checkpoint) const {
    // Any shape: blocks of values as many as kCheckpointRows rows of the last dimension hold.
    const std::uint64_t width = tensor.shape.empty() || tensor.shape.back() == 0 ? 1 : tensor.shape.back();
    const std::uint64_t block = width > UINT64_MAX / kCheckpointRows ? UINT64_MAX : width * kCheckpointRows;
    float* v = tensor.data.data();
    for_each_block(tensor.data.size(), block, checkpoint, [v](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            v[i] = v[i] > 0.0f ? v[i] : 0.0f;
        }
    });
}

namespace {

// One row: subtract the row's maximum, exponentiate, divide by the sum of the exponentials.
void softmax_row(float* row, std::uint64_t cols) {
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

// Rows [begin, end). Kept out of the block loop: inlined there, the values that loop keeps
// would crowd the registers that survive the exp calls, and every row would spill them.
[[gnu::noinline]] void softmax_rows(float* data, std::uint64_t cols, std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t r = begin; r < end; ++r) {
        softmax_row(data + r * cols, cols);
    }
}

}  // namespace

void SoftmaxOperator::forward_in_place(Tensor& tensor, const Checkpoint& checkpoint) const {
    require_rows(tensor, std::nullopt, "Softmax");
    const std::uint64_t rows = tensor.shape[0];
    const std::uint64_t cols = tensor.shape[1];
    if (cols == 0) {
        return;
    }
    float* data = tensor.data.data();
    for_each_block(rows, kCheckpointRows, checkpoint, [data, cols](std::uint64_t begin, std::uint64_t end) {
        softmax_rows(data, cols, begin, end);
    });
}

Tensor ExecutionGraph::forward_all(const Tensor& input, const Checkpoint& checkpoint) const {
    // The first operator reads the input where it lies and builds a new tensor; the chain owns
    // that one, so every later operator may work on it in place.
    Tensor current = operators.front()->forward(input, checkpoint);
    for (std::size_t i = 1; i < operators.size(); ++i) {
        operators[i]->forward_in_place(current, checkpoint);
    }
    return current;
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
