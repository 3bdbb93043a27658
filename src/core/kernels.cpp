#include "core/kernels.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/cpu.hpp"
#include "core/lanes.hpp"

namespace vyn {

namespace {

// Each instruction set's kernels: the one body of each, compiled for that set in a namespace of
// its own. A new set is a set of lanes, an instantiation here and a row of the table below.

// Every processor of the build's architecture runs these.
namespace baseline {
#if defined(__SSE2__)
using L = lanes::Sse2;
constexpr const char* kName = "sse2";
#else
using L = lanes::Plain;
constexpr const char* kName = "plain";
#endif
#include "core/planes_tpl.hpp"
#include "core/kernels_tpl.hpp"
constexpr KernelSet kSet = {kName, to_planes<L>, from_planes, linear<L>, relu<L>, softmax<L>};
}  // namespace baseline

#if defined(VYN_WIDE_KERNELS)
VYN_TARGET_BEGIN("avx")
namespace avx {
using L = lanes::Avx;
#include "core/planes_tpl.hpp"
#include "core/kernels_tpl.hpp"
constexpr KernelSet kSet = {"avx", to_planes<L>, from_planes, linear<L>, relu<L>, softmax<L>};
}  // namespace avx
VYN_TARGET_END

VYN_TARGET_BEGIN("avx512f")
namespace avx512 {
using L = lanes::Avx512;
#include "core/planes_tpl.hpp"
#include "core/kernels_tpl.hpp"
// Its transposes are AVX's: rows of ten, the built-in network's, hold no block of sixteen values.
constexpr KernelSet kSet = {"avx512", to_planes<lanes::Avx>, from_planes, linear<L>, relu<L>, softmax<L>};
}  // namespace avx512
VYN_TARGET_END
#endif

// Widest first, each with what the processor needs for it (nullptr: every processor of the
// build's architecture runs it).
struct Row {
    const KernelSet* set;
    bool cpu::Features::*needs;
};
constexpr Row kTable[] = {
#if defined(VYN_WIDE_KERNELS)
    {&avx512::kSet, &cpu::Features::avx512},
    {&avx::kSet, &cpu::Features::avx},
#endif
    {&baseline::kSet, nullptr},
};
constexpr std::size_t kRows = sizeof(kTable) / sizeof(kTable[0]);

std::size_t widest_row() {
    const cpu::Features& has = cpu::features();
    std::size_t r = 0;
    while (kTable[r].needs != nullptr && !(has.*kTable[r].needs)) {
        ++r;
    }
    return r;
}

// Asked once, when the module loads.
const std::size_t kWidest = widest_row();

}  // namespace

namespace detail {
std::atomic<const KernelSet*> kernels_in_use{kTable[kWidest].set};
}  // namespace detail

std::vector<const char*> kernel_sets() {
    std::vector<const char*> sets;
    for (std::size_t r = kWidest; r < kRows; ++r) {
        sets.push_back(kTable[r].set->name);
    }
    return sets;
}

const char* kernel_set() {
    return kernels().name;
}

void use_kernel_set(const char* set) {
    const KernelSet* chosen = kTable[kWidest].set;
    for (std::size_t r = kWidest; set != nullptr && r < kRows; ++r) {
        if (std::strcmp(set, kTable[r].set->name) == 0) {
            chosen = kTable[r].set;
        }
    }
    detail::kernels_in_use.store(chosen, std::memory_order_relaxed);
}

}  // namespace vyn
