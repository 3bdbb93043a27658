// The operators' kernels, written once over a set of vector operations L (lanes.hpp). Included
// once per instruction set by kernels.cpp, inside that set's target region and a namespace of its
// own, so that every loop here, those the compiler vectorises included, is compiled for that set:
// hence no include guard.
//
// A kernel runs each step of its formula over a whole plane (planes_tpl.hpp), one row per vector
// lane, and every row still sees exactly the plain per-row loop's operations in its order, so the
// results are the plain loop's, bit for bit, whatever the vector width. Each kernel takes the rows
// (or values) from i on in blocks of its width, and hands what is left to the narrower set's
// kernel, down to the plain loop.

// Linear over planes, rows [i, n): for each output o and row, acc = bias[o], then
// acc = acc + weight[o][k] * x[k] for k in order, every product and sum rounded to single
// precision (the build forbids contraction into FMA). Returns the row where it stopped.
template <class L, std::uint64_t kVectors>
std::uint64_t linear_steps(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias,
                           std::uint64_t out, float* y, std::uint64_t i) {
    using V = typename L::V;
    constexpr std::uint64_t kRows = kVectors * L::kWidth;
    for (; i + kRows <= n; i += kRows) {
        for (std::uint64_t o = 0; o < out; ++o) {
            V acc[kVectors];
            for (std::uint64_t v = 0; v < kVectors; ++v) {
                acc[v] = L::splat(bias[o]);
            }
            const float* xk = x + i;
            for (std::uint64_t k = 0; k < in; ++k, xk += n) {
                const V wk = L::splat(w[o * in + k]);
                for (std::uint64_t v = 0; v < kVectors; ++v) {
                    acc[v] = acc[v] + wk * L::load(xk + v * L::kWidth);
                }
            }
            for (std::uint64_t v = 0; v < kVectors; ++v) {
                L::store(y + o * n + i + v * L::kWidth, acc[v]);
            }
        }
    }
    return i;
}

// The plain loop. A kRows other than 0 is n, known to the compiler: a single row's values then lie
// side by side, as in a row.
template <std::uint64_t kRows>
void linear_plain(const float* x, std::uint64_t any_n, std::uint64_t in, const float* w, const float* bias,
                  std::uint64_t out, float* y, std::uint64_t i) {
    const std::uint64_t n = kRows != 0 ? kRows : any_n;
    for (std::uint64_t o = 0; o < out; ++o) {
        for (std::uint64_t r = i; r < n; ++r) {
            float acc = bias[o];
            for (std::uint64_t k = 0; k < in; ++k) {
                acc = acc + w[o * in + k] * x[k * n + r];
            }
            y[o * n + r] = acc;
        }
    }
}

// Four vectors of rows at a time, which keeps four sums in flight, then one.
template <class L>
void linear_from(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias,
                 std::uint64_t out, float* y, std::uint64_t i) {
    if constexpr (L::kWidth == 1) {
        if (n == 1) {
            linear_plain<1>(x, n, in, w, bias, out, y, i);
        } else {
            linear_plain<0>(x, n, in, w, bias, out, y, i);
        }
    } else {
        i = linear_steps<L, 4>(x, n, in, w, bias, out, y, i);
        i = linear_steps<L, 1>(x, n, in, w, bias, out, y, i);
        linear_from<typename L::Narrower>(x, n, in, w, bias, out, y, i);
    }
}

template <class L>
void linear(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias, std::uint64_t out,
            float* y) {
    linear_from<L>(x, n, in, w, bias, out, y, 0);
}

// ReLU on values [i, values): x > 0 ? x : +0.0, NaN and -0.0 included. Elementwise, so rows and
// planes alike.
template <class L>
void relu_from(const float* x, std::uint64_t values, float* y, std::uint64_t i) {
    if constexpr (L::kWidth == 1) {
        for (; i < values; ++i) {
            y[i] = x[i] > 0.0f ? x[i] : 0.0f;
        }
    } else {
        for (; i + L::kWidth <= values; i += L::kWidth) {
            L::store(y + i, L::max0(L::load(x + i)));
        }
        relu_from<typename L::Narrower>(x, values, y, i);
    }
}

template <class L>
void relu(const float* x, std::uint64_t values, float* y) {
    relu_from<L>(x, values, y, 0);
}

// exp_of_differences' pass over plane c from row i on, a vector of rows at a time: the values whose
// exponential is known written, the rows of those that need a call appended to calls[count...].
// Returns the row where it stopped.
template <class L>
std::uint64_t known_exps(const float* xc, float* dc, std::uint64_t n, std::uint64_t c, std::uint64_t back1,
                         std::uint64_t back2, std::uint32_t* calls, std::uint32_t& count, std::uint64_t i) {
    if constexpr (L::kWidth == 1) {
        return i;
    } else {
        using V = typename L::V;
        using Mask = typename L::Mask;
        const Mask has1 = L::all_if(c >= 1);
        const Mask has2 = L::all_if(c >= 2);
        for (; i + L::kWidth <= n; i += L::kWidth) {
            const V v = L::load(dc + i);
            const V xv = L::load(xc + i);
            const Mask zero = L::eq(v, L::splat(0.0f));
            const Mask same1 = L::eq_where(has1, xv, L::load(xc - back1 + i));
            const Mask same2 = L::eq_where(has2, xv, L::load(xc - back2 + i));
            const Mask known = L::either(zero, L::either(same1, same2));
            // Where several hold, their results are the same bits, so they may be or-ed.
            V e = L::where(zero, L::splat(1.0f));
            e = L::merge(e, L::where(same1, L::load(dc - back1 + i)));
            e = L::merge(e, L::where(same2, L::load(dc - back2 + i)));
            e = L::merge(e, L::where_not(known, v));
            L::store(dc + i, e);
            L::append_unmarked(calls, count, i, known);
        }
        return known_exps<typename L::Narrower>(xc, dc, n, c, back1, back2, calls, count, i);
    }
}

// exp(d) for each value of `cols` planes of n values, in place, d being a value of x minus its
// row's maximum. Two exact shortcuts spare most calls of the C library's expf: exp(+-0) is exactly
// 1 in any faithful expf, and a value whose x equals the x of one of the two values before it in
// its row (zeros that ReLU made) has that one's d, so it takes that one's result. Every other
// value gets std::exp itself, so the results are the plain loop's, bit for bit, whatever the
// library's expf. The calls are gathered and made after each plane's pass, with no vectors live.
template <class L>
void exp_of_differences(const float* x, float* d, std::uint64_t n, std::uint64_t cols) {
    std::uint32_t calls[kChainRows + 4];  // room for the indices stored past the last kept one
    for (std::uint64_t c = 0; c < cols; ++c) {
        const float* xc = x + c * n;
        float* dc = d + c * n;
        // Earlier planes of a row that is too short for them stand in for themselves: never equal.
        const std::uint64_t back1 = c >= 1 ? n : 0;
        const std::uint64_t back2 = c >= 2 ? 2 * n : back1;
        std::uint32_t count = 0;
        std::uint64_t i = known_exps<L>(xc, dc, n, c, back1, back2, calls, count, 0);
        for (; i < n; ++i) {
            if (dc[i] == 0.0f) {
                dc[i] = 1.0f;
            } else if (c >= 1 && xc[i] == (xc - back1)[i]) {
                dc[i] = (dc - back1)[i];
            } else if (c >= 2 && xc[i] == (xc - back2)[i]) {
                dc[i] = (dc - back2)[i];
            } else {
                calls[count++] = static_cast<std::uint32_t>(i);
            }
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            dc[calls[k]] = std::exp(dc[calls[k]]);
        }
    }
}

// Softmax over planes. Every row sees the plain loop's operations in its order:
//   m = v0, then m = vc wherever vc > m;  e_c = exp(v_c - m);  sum = ((0 + e0) + e1) + ...;
//   v_c = e_c / sum.
// Each step but the exponential is one pass over a plane, which the compiler vectorises.
template <class L>
void softmax(const float* x, std::uint64_t n, std::uint64_t cols, float* y) {
    if (cols == 0) {
        return;
    }
    if (n == 1) {
        // One row is its own plane: the plain loop, without the passes' set-up.
        float m = x[0];
        for (std::uint64_t c = 1; c < cols; ++c) {
            m = x[c] > m ? x[c] : m;
        }
        float sum = 0.0f;
        for (std::uint64_t c = 0; c < cols; ++c) {
            y[c] = std::exp(x[c] - m);
            sum = sum + y[c];
        }
        for (std::uint64_t c = 0; c < cols; ++c) {
            y[c] = y[c] / sum;
        }
        return;
    }
    float m[kChainRows];
    float sum[kChainRows];
    for (std::uint64_t i = 0; i < n; ++i) {
        m[i] = x[i];
    }
    for (std::uint64_t c = 1; c < cols; ++c) {
        const float* xc = x + c * n;
        for (std::uint64_t i = 0; i < n; ++i) {
            m[i] = xc[i] > m[i] ? xc[i] : m[i];
        }
    }
    for (std::uint64_t c = 0; c < cols; ++c) {
        const float* xc = x + c * n;
        float* yc = y + c * n;
        for (std::uint64_t i = 0; i < n; ++i) {
            yc[i] = xc[i] - m[i];
        }
    }
    exp_of_differences<L>(x, y, n, cols);
    for (std::uint64_t i = 0; i < n; ++i) {
        sum[i] = 0.0f;
    }
    for (std::uint64_t c = 0; c < cols; ++c) {
        const float* yc = y + c * n;
        for (std::uint64_t i = 0; i < n; ++i) {
            sum[i] = sum[i] + yc[i];
        }
    }
    for (std::uint64_t c = 0; c < cols; ++c) {
        float* yc = y + c * n;
        for (std::uint64_t i = 0; i < n; ++i) {
            yc[i] = yc[i] / sum[i];
        }
    }
}
