#include "core/operators.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Kernels with eight- and sixteen-lane vectors, chosen at run time where the processor has them.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#define VYN_HAS_AVX_KERNEL 1
#include <immintrin.h>

#include "base/cpu.hpp"
#endif

#include "base/errors.hpp"

namespace vyn {

namespace {

// The instruction sets of the kernels, narrowest first, and their names.
enum class Kernels { kPlain, kSse2, kAvx, kAvx512 };
constexpr const char* kKernelNames[] = {"plain", "sse2", "avx", "avx512"};

// The kernels every processor of the build's architecture runs.
constexpr Kernels kBaselineKernels =
#if defined(__SSE2__)
    Kernels::kSse2;
#else
    Kernels::kPlain;
#endif

// The widest kernels this processor runs, asked of it once.
Kernels widest_kernels() {
    static const Kernels widest = [] {
#if defined(VYN_HAS_AVX_KERNEL)
        if (cpu::avx512_usable()) {
            return Kernels::kAvx512;
        }
        if (cpu::avx_usable()) {
            return Kernels::kAvx;
        }
#endif
        return kBaselineKernels;
    }();
    return widest;
}

// A narrower set forced by the core's checks, or -1.
std::atomic<int> g_forced_kernels{-1};

// The kernels in use.
Kernels kernels() {
    const int forced = g_forced_kernels.load(std::memory_order_relaxed);
    return forced < 0 ? widest_kernels() : static_cast<Kernels>(forced);
}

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

// Blocks of rows are held as planes: plane c of a block of n rows holds value c of every row,
// at c * n + row. An operator then runs each step of its formula over a whole plane, one row per
// vector lane, and every row still sees exactly the plain per-row loop's operations in its order,
// so the results are the plain loop's, bit for bit, whatever the vector width.

// rows[n][cols] -> planes[cols][n].
[[gnu::always_inline]] inline void to_planes(const float* rows, std::uint64_t n, std::uint64_t cols, float* planes) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        std::uint64_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            __m128 r0 = _mm_loadu_ps(rows + i * cols + c);
            __m128 r1 = _mm_loadu_ps(rows + (i + 1) * cols + c);
            __m128 r2 = _mm_loadu_ps(rows + (i + 2) * cols + c);
            __m128 r3 = _mm_loadu_ps(rows + (i + 3) * cols + c);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(planes + c * n + i, r0);
            _mm_storeu_ps(planes + (c + 1) * n + i, r1);
            _mm_storeu_ps(planes + (c + 2) * n + i, r2);
            _mm_storeu_ps(planes + (c + 3) * n + i, r3);
        }
        if (c + 2 <= cols) {
            // Two columns left (rows of ten): a pair of values from each row.
            const auto pair = [&](std::uint64_t row) {
                return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(rows + row * cols + c)));
            };
            const __m128 r01 = _mm_unpacklo_ps(pair(i), pair(i + 1));      // x0c x1c x0c' x1c'
            const __m128 r23 = _mm_unpacklo_ps(pair(i + 2), pair(i + 3));  // x2c x3c x2c' x3c'
            _mm_storeu_ps(planes + c * n + i, _mm_movelh_ps(r01, r23));
            _mm_storeu_ps(planes + (c + 1) * n + i, _mm_movehl_ps(r23, r01));
            c += 2;
        }
        for (; c < cols; ++c) {
            for (std::uint64_t l = 0; l < 4; ++l) {
                planes[c * n + i + l] = rows[(i + l) * cols + c];
            }
        }
    }
#endif
    for (; i < n; ++i) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            planes[c * n + i] = rows[i * cols + c];
        }
    }
}

// The built-in network's rows.
constexpr std::uint64_t kBuiltinInputs = 10;

#if defined(VYN_HAS_AVX_KERNEL)
// to_planes for rows of ten (the built-in network's), eight rows at a time: values 0 to 7 of the
// rows by an 8 x 8 transpose, values 8 and 9 in pairs.
__attribute__((target("avx"))) void rows_of_ten_to_planes_avx(const float* rows, std::uint64_t n, float* planes) {
    constexpr std::uint64_t cols = kBuiltinInputs;
    std::uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float* r = rows + i * cols;
        __m256 t[8];
        for (int k = 0; k < 8; k += 2) {
            const __m256 a = _mm256_loadu_ps(r + k * cols);
            const __m256 b = _mm256_loadu_ps(r + (k + 1) * cols);
            t[k] = _mm256_unpacklo_ps(a, b);      // a0 b0 a1 b1 | a4 b4 a5 b5
            t[k + 1] = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
        }
        __m256 u[8];  // u[c] for rows 0-3, u[c + 4] for rows 4-7: value c | value c + 4
        for (int h = 0; h < 2; ++h) {
            u[4 * h] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * h + 1] = _mm256_shuffle_ps(t[4 * h], t[4 * h + 2], _MM_SHUFFLE(3, 2, 3, 2));
            u[4 * h + 2] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(1, 0, 1, 0));
            u[4 * h + 3] = _mm256_shuffle_ps(t[4 * h + 1], t[4 * h + 3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        for (int c = 0; c < 4; ++c) {
            _mm256_storeu_ps(planes + c * n + i, _mm256_permute2f128_ps(u[c], u[c + 4], 0x20));
            _mm256_storeu_ps(planes + (c + 4) * n + i, _mm256_permute2f128_ps(u[c], u[c + 4], 0x31));
        }
        for (int h = 0; h < 8; h += 4) {
            const auto pair = [&](int row) {
                return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(r + (h + row) * cols + 8)));
            };
            const __m128 r01 = _mm_unpacklo_ps(pair(0), pair(1));  // x0,8 x1,8 x0,9 x1,9
            const __m128 r23 = _mm_unpacklo_ps(pair(2), pair(3));
            _mm_storeu_ps(planes + 8 * n + i + h, _mm_movelh_ps(r01, r23));
            _mm_storeu_ps(planes + 9 * n + i + h, _mm_movehl_ps(r23, r01));
        }
    }
    for (; i < n; ++i) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            planes[c * n + i] = rows[i * cols + c];
        }
    }
}
#endif

// Asks the processor to start loading rows [begin, end) of `cols` values at x while the rows before
// them are computed: a batch that is not in the cache (any batch, after a collection has walked
// the heap) waits for memory at every block otherwise. A run of 100,000 rows timed once after a
// collection, interleaved with ONNX Runtime's (benchmarks/bench.py), took some 7 % less with it.
void prefetch_rows(const float* x, std::uint64_t begin, std::uint64_t end, std::uint64_t cols) {
    constexpr std::uint64_t kLineValues = 64 / sizeof(float);
    for (std::uint64_t v = begin * cols; v < end * cols; v += kLineValues) {
        __builtin_prefetch(x + v);
    }
}

// to_planes for rows of ten, with AVX where the kernels use it, else with loops unrolled for that
// width.
void rows_of_ten_to_planes(const float* rows, std::uint64_t n, float* planes, bool avx) {
#if defined(VYN_HAS_AVX_KERNEL)
    if (avx) {
        rows_of_ten_to_planes_avx(rows, n, planes);
        return;
    }
#endif
    (void)avx;
    to_planes(rows, n, kBuiltinInputs, planes);
}

// planes[cols][n] -> rows[n][cols].
void from_planes(const float* planes, std::uint64_t n, std::uint64_t cols, float* rows) {
    std::uint64_t i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= n; i += 4) {
        std::uint64_t c = 0;
        for (; c + 4 <= cols; c += 4) {
            __m128 p0 = _mm_loadu_ps(planes + c * n + i);
            __m128 p1 = _mm_loadu_ps(planes + (c + 1) * n + i);
            __m128 p2 = _mm_loadu_ps(planes + (c + 2) * n + i);
            __m128 p3 = _mm_loadu_ps(planes + (c + 3) * n + i);
            _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
            _mm_storeu_ps(rows + i * cols + c, p0);
            _mm_storeu_ps(rows + (i + 1) * cols + c, p1);
            _mm_storeu_ps(rows + (i + 2) * cols + c, p2);
            _mm_storeu_ps(rows + (i + 3) * cols + c, p3);
        }
        if (cols == 3) {
            // Rows of three (the built-in network's result): four rows are three vectors.
            const __m128 a = _mm_loadu_ps(planes + c * n + i);        // a0 a1 a2 a3
            const __m128 b = _mm_loadu_ps(planes + (c + 1) * n + i);  // b0 b1 b2 b3
            const __m128 d = _mm_loadu_ps(planes + (c + 2) * n + i);  // d0 d1 d2 d3
            const __m128 ab01 = _mm_unpacklo_ps(a, b);                // a0 b0 a1 b1
            const __m128 ab23 = _mm_unpackhi_ps(a, b);                // a2 b2 a3 b3
            const __m128 d0d1 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 1, 0, 0));
            // a0 b0 d0 a1 | b1 d1 a2 b2 | d2 a3 b3 d3
            const __m128 first = _mm_shuffle_ps(ab01, _mm_shuffle_ps(d0d1, ab01, _MM_SHUFFLE(2, 2, 0, 0)),
                                                _MM_SHUFFLE(2, 0, 1, 0));
            const __m128 b1d1 = _mm_shuffle_ps(ab01, d, _MM_SHUFFLE(1, 1, 3, 3));  // b1 b1 d1 d1
            const __m128 second = _mm_shuffle_ps(b1d1, ab23, _MM_SHUFFLE(1, 0, 2, 0));
            const __m128 d2d3 = _mm_shuffle_ps(d, d, _MM_SHUFFLE(3, 3, 2, 2));      // d2 d2 d3 d3
            const __m128 a3b3 = _mm_movehl_ps(ab23, ab23);                          // a3 b3 a3 b3
            const __m128 third = _mm_shuffle_ps(_mm_shuffle_ps(d2d3, a3b3, _MM_SHUFFLE(0, 0, 0, 0)),
                                                _mm_shuffle_ps(a3b3, d2d3, _MM_SHUFFLE(3, 3, 1, 1)),
                                                _MM_SHUFFLE(2, 0, 2, 0));
            _mm_storeu_ps(rows + i * cols + c, first);
            _mm_storeu_ps(rows + i * cols + c + 4, second);
            _mm_storeu_ps(rows + i * cols + c + 8, third);
            continue;
        }
        for (; c < cols; ++c) {
            for (std::uint64_t l = 0; l < 4; ++l) {
                rows[(i + l) * cols + c] = planes[c * n + i + l];
            }
        }
    }
#endif
    for (; i < n; ++i) {
        for (std::uint64_t c = 0; c < cols; ++c) {
            rows[i * cols + c] = planes[c * n + i];
        }
    }
}

// The Linear layer over planes: for each output o and row, acc = bias[o], then
// acc = acc + weight[o][k] * x[k] for k in order, every product and sum rounded to single
// precision (the build forbids contraction into FMA).
void linear_planes_plain(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias,
                         std::uint64_t out, float* y, std::uint64_t first_row) {
    for (std::uint64_t o = 0; o < out; ++o) {
        for (std::uint64_t i = first_row; i < n; ++i) {
            float acc = bias[o];
            for (std::uint64_t k = 0; k < in; ++k) {
                acc = acc + w[o * in + k] * x[k * n + i];
            }
            y[o * n + i] = acc;
        }
    }
}

#if defined(__SSE2__)
// Rows [first_row, n), sixteen at a time, in four vectors of accumulators; the rows left over go to
// the plain loop.
void linear_planes_sse2(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias,
                        std::uint64_t out, float* y, std::uint64_t first_row) {
    std::uint64_t i = first_row;
    for (; i + 16 <= n; i += 16) {
        for (std::uint64_t o = 0; o < out; ++o) {
            __m128 a0 = _mm_set1_ps(bias[o]), a1 = a0, a2 = a0, a3 = a0;
            const float* xk = x + i;
            for (std::uint64_t k = 0; k < in; ++k, xk += n) {
                const __m128 wk = _mm_set1_ps(w[o * in + k]);
                a0 = _mm_add_ps(a0, _mm_mul_ps(wk, _mm_loadu_ps(xk)));
                a1 = _mm_add_ps(a1, _mm_mul_ps(wk, _mm_loadu_ps(xk + 4)));
                a2 = _mm_add_ps(a2, _mm_mul_ps(wk, _mm_loadu_ps(xk + 8)));
                a3 = _mm_add_ps(a3, _mm_mul_ps(wk, _mm_loadu_ps(xk + 12)));
            }
            float* yo = y + o * n + i;
            _mm_storeu_ps(yo, a0);
            _mm_storeu_ps(yo + 4, a1);
            _mm_storeu_ps(yo + 8, a2);
            _mm_storeu_ps(yo + 12, a3);
        }
    }
    linear_planes_plain(x, n, in, w, bias, out, y, i);
}
#endif

#if defined(VYN_HAS_AVX_KERNEL)
// The same with eight-lane vectors: thirty-two rows at a time. AVX alone, without FMA.
__attribute__((target("avx"))) void linear_planes_avx(const float* x, std::uint64_t n, std::uint64_t in,
                                                      const float* w, const float* bias, std::uint64_t out,
                                                      float* y, std::uint64_t first_row) {
    std::uint64_t i = first_row;
    for (; i + 32 <= n; i += 32) {
        for (std::uint64_t o = 0; o < out; ++o) {
            __m256 a0 = _mm256_set1_ps(bias[o]), a1 = a0, a2 = a0, a3 = a0;
            const float* xk = x + i;
            for (std::uint64_t k = 0; k < in; ++k, xk += n) {
                const __m256 wk = _mm256_set1_ps(w[o * in + k]);
                a0 = _mm256_add_ps(a0, _mm256_mul_ps(wk, _mm256_loadu_ps(xk)));
                a1 = _mm256_add_ps(a1, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 8)));
                a2 = _mm256_add_ps(a2, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 16)));
                a3 = _mm256_add_ps(a3, _mm256_mul_ps(wk, _mm256_loadu_ps(xk + 24)));
            }
            float* yo = y + o * n + i;
            _mm256_storeu_ps(yo, a0);
            _mm256_storeu_ps(yo + 8, a1);
            _mm256_storeu_ps(yo + 16, a2);
            _mm256_storeu_ps(yo + 24, a3);
        }
    }
    linear_planes_sse2(x, n, in, w, bias, out, y, i);
}

// The same with sixteen-lane vectors: sixty-four rows at a time. AVX-512 Foundation alone, without
// FMA.
__attribute__((target("avx512f"))) void linear_planes_avx512(const float* x, std::uint64_t n, std::uint64_t in,
                                                            const float* w, const float* bias, std::uint64_t out,
                                                            float* y) {
    std::uint64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        for (std::uint64_t o = 0; o < out; ++o) {
            __m512 a0 = _mm512_set1_ps(bias[o]), a1 = a0, a2 = a0, a3 = a0;
            const float* xk = x + i;
            for (std::uint64_t k = 0; k < in; ++k, xk += n) {
                const __m512 wk = _mm512_set1_ps(w[o * in + k]);
                a0 = _mm512_add_ps(a0, _mm512_mul_ps(wk, _mm512_loadu_ps(xk)));
                a1 = _mm512_add_ps(a1, _mm512_mul_ps(wk, _mm512_loadu_ps(xk + 16)));
                a2 = _mm512_add_ps(a2, _mm512_mul_ps(wk, _mm512_loadu_ps(xk + 32)));
                a3 = _mm512_add_ps(a3, _mm512_mul_ps(wk, _mm512_loadu_ps(xk + 48)));
            }
            float* yo = y + o * n + i;
            _mm512_storeu_ps(yo, a0);
            _mm512_storeu_ps(yo + 16, a1);
            _mm512_storeu_ps(yo + 32, a2);
            _mm512_storeu_ps(yo + 48, a3);
        }
    }
    linear_planes_avx(x, n, in, w, bias, out, y, i);
}
#endif

#if defined(__SSE2__)
// Four rows side by side for the row-by-row path, one per lane: x[0..3] of `in` values each ->
// y[0..3] of `out` values each, every row in the plain loop's order.
constexpr std::uint64_t kMaxBlockedWidth = 64;

void linear_row_block(const float* x, const float* w, const float* bias, std::uint64_t in, std::uint64_t out,
                      float* y) {
    alignas(16) float columns[kMaxBlockedWidth * 4];  // columns[k * 4 + l]: value k of row l
    to_planes(x, 4, in, columns);
    for (std::uint64_t o = 0; o < out; ++o) {
        const float* wrow = w + o * in;
        __m128 acc = _mm_set1_ps(bias[o]);
        for (std::uint64_t k = 0; k < in; ++k) {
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

}  // namespace

std::vector<const char*> kernel_sets() {
    std::vector<const char*> sets;
    for (int k = static_cast<int>(widest_kernels()); k >= static_cast<int>(kBaselineKernels); --k) {
        sets.push_back(kKernelNames[k]);
    }
    return sets;
}

const char* kernel_set() {
    return kKernelNames[static_cast<int>(kernels())];
}

void use_kernel_set(const char* set) {
    int forced = -1;
    for (int k = static_cast<int>(kBaselineKernels); set != nullptr && k <= static_cast<int>(widest_kernels()); ++k) {
        if (std::string(set) == kKernelNames[k]) {
            forced = k;
        }
    }
    g_forced_kernels.store(forced, std::memory_order_relaxed);
}

namespace {

bool uses_avx() {
    return kernels() >= Kernels::kAvx;
}

void linear_planes(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias,
                   std::uint64_t out, float* y) {
    [[maybe_unused]] const Kernels k = kernels();
#if defined(VYN_HAS_AVX_KERNEL)
    if (k == Kernels::kAvx512) {
        linear_planes_avx512(x, n, in, w, bias, out, y);
        return;
    }
    if (k == Kernels::kAvx) {
        linear_planes_avx(x, n, in, w, bias, out, y, 0);
        return;
    }
#endif
#if defined(__SSE2__)
    if (k == Kernels::kSse2) {
        linear_planes_sse2(x, n, in, w, bias, out, y, 0);
        return;
    }
#endif
    linear_planes_plain(x, n, in, w, bias, out, y, 0);
}

// exp(d) for each value of `cols` planes of n values, in place, d being a value of x minus its
// row's maximum. Two exact shortcuts spare most calls of the C library's expf: exp(+-0) is exactly
// 1 in any faithful expf, and a value whose x equals the x of one of the two values before it in
// its row (zeros that ReLU made) has that one's d, so it takes that one's result. Every other
// value gets std::exp itself, so the results are the plain loop's, bit for bit, whatever the
// library's expf. The calls are gathered and made after each plane's pass, with no vectors live.
#if defined(__SSE2__)
// For each mask of four lanes, how many are set, and their numbers in order.
constexpr std::uint32_t kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
const __m128i kLanesOf[16] = {
    _mm_setr_epi32(0, 0, 0, 0), _mm_setr_epi32(0, 0, 0, 0), _mm_setr_epi32(1, 0, 0, 0), _mm_setr_epi32(0, 1, 0, 0),
    _mm_setr_epi32(2, 0, 0, 0), _mm_setr_epi32(0, 2, 0, 0), _mm_setr_epi32(1, 2, 0, 0), _mm_setr_epi32(0, 1, 2, 0),
    _mm_setr_epi32(3, 0, 0, 0), _mm_setr_epi32(0, 3, 0, 0), _mm_setr_epi32(1, 3, 0, 0), _mm_setr_epi32(0, 1, 3, 0),
    _mm_setr_epi32(2, 3, 0, 0), _mm_setr_epi32(0, 2, 3, 0), _mm_setr_epi32(1, 2, 3, 0), _mm_setr_epi32(0, 1, 2, 3),
};
#endif

#if defined(VYN_HAS_AVX_KERNEL)
// exp_of_differences' pass over plane c from row i on, sixteen rows at a time: the values whose
// exponential is known written, the rows of those that need a call appended to calls[count...].
// Returns the row where it stopped.
__attribute__((target("avx512f"))) inline std::uint64_t known_exps_avx512(const float* xc, float* dc,
                                                                         std::uint64_t n, std::uint64_t c,
                                                                         std::uint64_t back1, std::uint64_t back2,
                                                                         std::uint32_t* calls, std::uint32_t& count,
                                                                         std::uint64_t i) {
    const __mmask16 has1 = c >= 1 ? 0xFFFF : 0;
    const __mmask16 has2 = c >= 2 ? 0xFFFF : 0;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_loadu_ps(dc + i);
        const __m512 xv = _mm512_loadu_ps(xc + i);
        const __mmask16 zero = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_EQ_OQ);
        const __mmask16 same1 = _mm512_mask_cmp_ps_mask(has1, xv, _mm512_loadu_ps(xc - back1 + i), _CMP_EQ_OQ);
        const __mmask16 same2 = _mm512_mask_cmp_ps_mask(has2, xv, _mm512_loadu_ps(xc - back2 + i), _CMP_EQ_OQ);
        // Where several hold, their results are the same bits, so any may be taken.
        __m512 e = _mm512_mask_mov_ps(v, same2, _mm512_loadu_ps(dc - back2 + i));
        e = _mm512_mask_mov_ps(e, same1, _mm512_loadu_ps(dc - back1 + i));
        e = _mm512_mask_mov_ps(e, zero, _mm512_set1_ps(1.0f));
        _mm512_storeu_ps(dc + i, e);
        // The lanes that need a call, in order.
        const auto need = static_cast<__mmask16>(~(zero | same1 | same2));
        _mm512_mask_compressstoreu_epi32(calls + count, need,
                                         _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(i)), lanes));
        count += static_cast<std::uint32_t>(__builtin_popcount(need));
    }
    return i;
}

// The same, eight rows at a time.
__attribute__((target("avx"))) inline std::uint64_t known_exps_avx(const float* xc, float* dc, std::uint64_t n,
                                                                   std::uint64_t c, std::uint64_t back1,
                                                                   std::uint64_t back2, std::uint32_t* calls,
                                                                   std::uint32_t& count, std::uint64_t i) {
    const __m256 has1 = _mm256_castsi256_ps(_mm256_set1_epi32(c >= 1 ? -1 : 0));
    const __m256 has2 = _mm256_castsi256_ps(_mm256_set1_epi32(c >= 2 ? -1 : 0));
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(dc + i);
        const __m256 xv = _mm256_loadu_ps(xc + i);
        const __m256 zero = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_EQ_OQ);
        const __m256 same1 = _mm256_and_ps(has1, _mm256_cmp_ps(xv, _mm256_loadu_ps(xc - back1 + i), _CMP_EQ_OQ));
        const __m256 same2 = _mm256_and_ps(has2, _mm256_cmp_ps(xv, _mm256_loadu_ps(xc - back2 + i), _CMP_EQ_OQ));
        const __m256 known = _mm256_or_ps(zero, _mm256_or_ps(same1, same2));
        __m256 e = _mm256_and_ps(zero, _mm256_set1_ps(1.0f));
        e = _mm256_or_ps(e, _mm256_and_ps(same1, _mm256_loadu_ps(dc - back1 + i)));
        e = _mm256_or_ps(e, _mm256_and_ps(same2, _mm256_loadu_ps(dc - back2 + i)));
        e = _mm256_or_ps(e, _mm256_andnot_ps(known, v));
        _mm256_storeu_ps(dc + i, e);
        // The lanes that need a call, in order, four at a time.
        const int need = ~_mm256_movemask_ps(known) & 0xFF;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(calls + count),
                         _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), kLanesOf[need & 0xF]));
        count += kLaneCount[need & 0xF];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(calls + count),
                         _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i + 4)), kLanesOf[need >> 4]));
        count += kLaneCount[need >> 4];
    }
    return i;
}
#endif

// Inlined into each softmax kernel below, so that its loops are compiled for that kernel's
// instruction set; the AVX-512 and AVX ones pass sixteen and eight rows at a time first.
template <Kernels K>
[[gnu::always_inline]] inline void exp_of_differences(const float* x, float* d, std::uint64_t n, std::uint64_t cols) {
    std::uint32_t calls[kChainRows + 4];  // room for the four indices stored past the last kept one
    for (std::uint64_t c = 0; c < cols; ++c) {
        const float* xc = x + c * n;
        float* dc = d + c * n;
        // Earlier planes of a row that is too short for them stand in for themselves: never equal.
        const std::uint64_t back1 = c >= 1 ? n : 0;
        const std::uint64_t back2 = c >= 2 ? 2 * n : back1;
        std::uint32_t count = 0;
        std::uint64_t i = 0;
#if defined(VYN_HAS_AVX_KERNEL)
        if constexpr (K == Kernels::kAvx512) {
            i = known_exps_avx512(xc, dc, n, c, back1, back2, calls, count, i);
        }
        if constexpr (K >= Kernels::kAvx) {
            i = known_exps_avx(xc, dc, n, c, back1, back2, calls, count, i);
        }
#endif
#if defined(__SSE2__)
        const __m128 has1 = _mm_castsi128_ps(_mm_set1_epi32(c >= 1 ? -1 : 0));
        const __m128 has2 = _mm_castsi128_ps(_mm_set1_epi32(c >= 2 ? -1 : 0));
        for (; i + 4 <= n; i += 4) {
            const __m128 v = _mm_loadu_ps(dc + i);
            const __m128 xv = _mm_loadu_ps(xc + i);
            const __m128 zero = _mm_cmpeq_ps(v, _mm_setzero_ps());
            const __m128 same1 = _mm_and_ps(has1, _mm_cmpeq_ps(xv, _mm_loadu_ps(xc - back1 + i)));
            const __m128 same2 = _mm_and_ps(has2, _mm_cmpeq_ps(xv, _mm_loadu_ps(xc - back2 + i)));
            const __m128 known = _mm_or_ps(zero, _mm_or_ps(same1, same2));
            // Where several hold, their results are the same bits, so they may be or-ed.
            __m128 e = _mm_and_ps(zero, _mm_set1_ps(1.0f));
            e = _mm_or_ps(e, _mm_and_ps(same1, _mm_loadu_ps(dc - back1 + i)));
            e = _mm_or_ps(e, _mm_and_ps(same2, _mm_loadu_ps(dc - back2 + i)));
            e = _mm_or_ps(e, _mm_andnot_ps(known, v));
            _mm_storeu_ps(dc + i, e);
            // The lanes that need a call, appended in order: four indices stored, as many kept.
            const int need = ~_mm_movemask_ps(known) & 0xF;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(calls + count),
                             _mm_add_epi32(_mm_set1_epi32(static_cast<int>(i)), kLanesOf[need]));
            count += kLaneCount[need];
        }
#endif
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
template <Kernels K>
[[gnu::always_inline]] inline void softmax_planes(const float* x, std::uint64_t n, std::uint64_t cols, float* y) {
    if (cols == 0) {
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
    exp_of_differences<K>(x, y, n, cols);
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

void softmax_planes_baseline(const float* x, std::uint64_t n, std::uint64_t cols, float* y) {
    softmax_planes<kBaselineKernels>(x, n, cols, y);
}

#if defined(VYN_HAS_AVX_KERNEL)
// The same, its plane passes eight rows at a time.
__attribute__((target("avx"))) void softmax_planes_avx(const float* x, std::uint64_t n, std::uint64_t cols,
                                                       float* y) {
    softmax_planes<Kernels::kAvx>(x, n, cols, y);
}

// And sixteen.
__attribute__((target("avx512f"))) void softmax_planes_avx512(const float* x, std::uint64_t n, std::uint64_t cols,
                                                             float* y) {
    softmax_planes<Kernels::kAvx512>(x, n, cols, y);
}
#endif

// ReLU on values [i, values): x > 0 ? x : +0.0, NaN and -0.0 included.
void relu_from(const float* x, std::uint64_t i, std::uint64_t values, float* y) {
#if defined(__SSE2__)
    // maxps(v, 0) is v > 0 ? v : 0, NaN and -0.0 included.
    for (; i + 4 <= values; i += 4) {
        _mm_storeu_ps(y + i, _mm_max_ps(_mm_loadu_ps(x + i), _mm_setzero_ps()));
    }
#endif
    for (; i < values; ++i) {
        y[i] = x[i] > 0.0f ? x[i] : 0.0f;
    }
}

#if defined(VYN_HAS_AVX_KERNEL)
// ReLU on the first values, sixteen at a time; returns how many.
__attribute__((target("avx512f"))) std::uint64_t relu_avx512(const float* x, std::uint64_t values, float* y) {
    std::uint64_t i = 0;
    for (; i + 16 <= values; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_max_ps(_mm512_loadu_ps(x + i), _mm512_setzero_ps()));
    }
    return i;
}
#endif

// Batches of fewer rows go through the chain row by row, where the planes' transposes and the
// vector loops' set-up would cost more than they save.
constexpr std::uint64_t kRowPathRows = 16;

}  // namespace

Tensor Operator::forward(const Tensor& input, const Checkpoint& checkpoint) const {
    ChainRun run(input);
    run.then(*this);
    const RowShape shape = run.result();
    Tensor result({shape.rows, shape.cols});
    result.data.resize(shape.rows * shape.cols);
    run.into(result.data.data(), checkpoint);
    return result;
}

std::uint64_t LinearOperator::output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                                           OperatorParameters& found) const {
    const Tensor& weight = parameters.at("weight");
    const Tensor& bias = parameters.at("bias");
    if (weight.shape.size() != 2 || !rows_fill(weight.shape[0], weight.shape[1], weight.data.size()) ||
        bias.data.size() < weight.shape[0]) {
        throw EngineException("Linear operator has malformed parameters");
    }
    require_rows(shape, dims, values, weight.shape[1], "Linear");
    found.weight = weight.data.data();
    found.bias = bias.data.data();
    found.outputs = weight.shape[0];
    return weight.shape[0];
}

void LinearOperator::forward_planes(const OperatorParameters& found, const float* x, std::uint64_t n,
                                    std::uint64_t width, float* y) const {
    linear_planes(x, n, width, found.weight, found.bias, found.outputs, y);
}

void LinearOperator::forward_rows(const OperatorParameters& found, const float* x, std::uint64_t n,
                                  std::uint64_t width, float* y) const {
    const std::uint64_t out = found.outputs;
    std::uint64_t r = 0;
#if defined(__SSE2__)
    if (width <= kMaxBlockedWidth) {
        for (; r + 4 <= n; r += 4) {
            linear_row_block(x + r * width, found.weight, found.bias, width, out, y + r * out);
        }
    }
#endif
    for (; r < n; ++r) {
        const float* row = x + r * width;
        for (std::uint64_t o = 0; o < out; ++o) {
            const float* wrow = found.weight + o * width;
            float acc = found.bias[o];
            for (std::uint64_t k = 0; k < width; ++k) {
                acc = acc + wrow[k] * row[k];
            }
            y[r * out + o] = acc;
        }
    }
}

std::optional<std::uint64_t> LinearOperator::input_width() const {
    const auto weight = parameters.find("weight");
    if (weight == parameters.end() || weight->second.shape.size() != 2) {
        return std::nullopt;
    }
    return weight->second.shape[1];
}

std::uint64_t ReLUOperator::output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                                         OperatorParameters&) const {
    require_rows(shape, dims, values, std::nullopt, "ReLU");
    return shape[1];
}

void ReLUOperator::forward_planes(const OperatorParameters&, const float* x, std::uint64_t n, std::uint64_t width,
                                  float* y) const {
    const std::uint64_t values = n * width;
    std::uint64_t i = 0;
#if defined(VYN_HAS_AVX_KERNEL)
    if (kernels() == Kernels::kAvx512) {
        i = relu_avx512(x, values, y);
    }
#endif
    relu_from(x, i, values, y);
}

void ReLUOperator::forward_rows(const OperatorParameters&, const float* x, std::uint64_t n, std::uint64_t width,
                                float* y) const {
    // Elementwise: rows and planes are the same values. A few rows: the widest kernels would not
    // pay for their choice.
    relu_from(x, 0, n * width, y);
}

std::uint64_t SoftmaxOperator::output_width(const std::uint64_t* shape, std::size_t dims, std::uint64_t values,
                                            OperatorParameters&) const {
    require_rows(shape, dims, values, std::nullopt, "Softmax");
    return shape[1];
}

void SoftmaxOperator::forward_planes(const OperatorParameters&, const float* x, std::uint64_t n,
                                     std::uint64_t width, float* y) const {
#if defined(VYN_HAS_AVX_KERNEL)
    const Kernels k = kernels();
    if (k == Kernels::kAvx512) {
        softmax_planes_avx512(x, n, width, y);
        return;
    }
    if (k == Kernels::kAvx) {
        softmax_planes_avx(x, n, width, y);
        return;
    }
#endif
    softmax_planes_baseline(x, n, width, y);
}

void SoftmaxOperator::forward_rows(const OperatorParameters&, const float* x, std::uint64_t n, std::uint64_t width,
                                   float* y) const {
    if (width == 0) {
        return;
    }
    for (std::uint64_t r = 0; r < n; ++r) {
        const float* in = x + r * width;
        float* row = y + r * width;
        float m = in[0];
        for (std::uint64_t c = 1; c < width; ++c) {
            m = in[c] > m ? in[c] : m;
        }
        float sum = 0.0f;
        for (std::uint64_t c = 0; c < width; ++c) {
            row[c] = std::exp(in[c] - m);
            sum = sum + row[c];
        }
        for (std::uint64_t c = 0; c < width; ++c) {
            row[c] = row[c] / sum;
        }
    }
}

void ChainRun::then(const Operator& op) {
    Step step{&op, 0, {nullptr, nullptr, 0}};
    if (count_ == 0) {
        step.width = op.output_width(input_.shape, input_.dims, input_.size, step.found);
    } else {
        // The first step took a two-dimensional input.
        const std::uint64_t shape[2] = {input_.shape[0], steps()[count_ - 1].width};
        step.width = op.output_width(shape, 2, shape[0] * shape[1], step.found);
    }
    if (count_ < kInlineSteps) {
        inline_[count_] = step;
    } else {
        if (count_ == kInlineSteps) {
            spilled_.assign(inline_, inline_ + kInlineSteps);
        }
        spilled_.push_back(step);
    }
    widest_ = std::max(widest_, step.width);
    ++count_;
}

RowShape ChainRun::result() const {
    return {input_.shape[0], steps()[count_ - 1].width};
}

bool ChainRun::may_stop() const {
    return input_.shape[0] > kChainCheckpointRows;
}

namespace {

// Buffer values of the row-by-row path, for each of its two buffers.
constexpr std::uint64_t kRowPathValues = 512;

}  // namespace

void ChainRun::into(float* y, const Checkpoint& checkpoint) const {
    const Step* const step = steps();
    const std::uint64_t rows = input_.shape[0];
    const std::uint64_t in = input_.shape[1];
    if (rows == 0) {
        return;
    }
    if (rows < kRowPathRows && widest_ <= kRowPathValues / rows) {
        // Each step reads the last one's rows; the last writes the result.
        float buffers[2][kRowPathValues];
        const float* from = input_.data;
        std::uint64_t width = in;
        for (std::size_t i = 0; i < count_; ++i) {
            float* to = i + 1 == count_ ? y : buffers[i % 2];
            step[i].op->forward_rows(step[i].found, from, rows, width, to);
            from = to;
            width = step[i].width;
        }
        return;
    }
    into_planes(y, checkpoint);
}

void ChainRun::into_planes(float* y, const Checkpoint& checkpoint) const {
    const std::uint64_t widest = widest_;
    const Step* const step = steps();
    const std::uint64_t rows = input_.shape[0];
    const std::uint64_t in = input_.shape[1];
    const std::uint64_t out = step[count_ - 1].width;
    const std::uint64_t block = std::min(rows, kChainRows);
    // On the heap: the checkpoint may run a signal handler that calls the engine again, and every
    // call nested so would hold buffers of its own on the C stack. Every value of a buffer is
    // written before it is read.
    const std::unique_ptr<float[]> scratch(new float[2 * block * widest]);
    float* const buffers[2] = {scratch.get(), scratch.get() + block * widest};
    const float* x = input_.data;
    const bool avx = uses_avx();
    static_assert(kChainCheckpointRows % kChainRows == 0, "a checkpoint block is whole chain blocks");
    for_each_block(rows, kChainCheckpointRows, checkpoint, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t b = begin; b < end; b += kChainRows) {
            const std::uint64_t n = std::min(kChainRows, end - b);
            prefetch_rows(x, std::min(rows, b + n), std::min(rows, b + n + kChainRows), in);
            if (in == kBuiltinInputs) {
                rows_of_ten_to_planes(x + b * in, n, buffers[0], avx);
            } else {
                to_planes(x + b * in, n, in, buffers[0]);
            }
            std::uint64_t width = in;
            for (std::size_t i = 0; i < count_; ++i) {
                step[i].op->forward_planes(step[i].found, buffers[i % 2], n, width, buffers[(i + 1) % 2]);
                width = step[i].width;
            }
            from_planes(buffers[count_ % 2], n, out, y + b * out);
        }
    });
}

void ExecutionGraph::plan_into(ChainRun& run) const {
    for (const std::unique_ptr<Operator>& op : operators) {
        run.then(*op);
    }
}

Tensor ExecutionGraph::forward_all(const Tensor& input, const Checkpoint& checkpoint) const {
    ChainRun run(input);
    plan_into(run);
    const RowShape shape = run.result();
    Tensor result({shape.rows, shape.cols});
    result.data.resize(shape.rows * shape.cols);
    run.into(result.data.data(), checkpoint);
    return result;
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
