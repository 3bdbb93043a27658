#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace vyn {

// Rows the chain runs through all its operators at a time, and so the most a kernel takes: the
// intermediate rows of a block stay in the first-level cache, in two buffers reused from block to
// block.
constexpr std::uint64_t kChainRows = 256;

// The kernels of one instruction set. Each takes a block of n <= kChainRows rows held as planes
// (value c of row i at c * n + i; one row is its own plane) and gives the plain per-row loop's
// results, bit for bit; the output never overlaps the input.
struct KernelSet {
    const char* name;
    // rows[n][cols] -> planes[cols][n], and back.
    void (*to_planes)(const float* rows, std::uint64_t n, std::uint64_t cols, float* planes);
    void (*from_planes)(const float* planes, std::uint64_t n, std::uint64_t cols, float* rows);
    // y[o] = bias[o] + sum_k w[o][k] * x[k] for each row, weight stored [out, in].
    void (*linear)(const float* x, std::uint64_t n, std::uint64_t in, const float* w, const float* bias,
                   std::uint64_t out, float* y);
    // y = x > 0 ? x : +0.0 for each of `values` values (NaN and -0.0 included): planes or rows.
    void (*relu)(const float* x, std::uint64_t values, float* y);
    // Row-wise exp(v - row max) / row sum.
    void (*softmax)(const float* x, std::uint64_t n, std::uint64_t cols, float* y);
};

namespace detail {
// Set once when the module loads, to the widest set this processor runs; only use_kernel_set
// changes it.
extern std::atomic<const KernelSet*> kernels_in_use;
}  // namespace detail

// The kernels to run.
inline const KernelSet& kernels() {
    return *detail::kernels_in_use.load(std::memory_order_relaxed);
}

// The instruction sets of the kernels that this processor runs, widest first: some of "avx512",
// "avx" and "sse2" on x86-64, else "plain"; the widest is used. The checks of the core force each
// in turn with use_kernel_set, and nullptr makes the widest the one in use again.
std::vector<const char*> kernel_sets();
const char* kernel_set();
void use_kernel_set(const char* set);

}  // namespace vyn
