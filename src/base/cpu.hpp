#pragma once

// What the processor and the operating system let the module run, asked of CPUID and XGETBV
// directly: the compiler runtime's feature cache (__builtin_cpu_supports) is not linked by every
// toolchain the module is built with.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

namespace vyn::cpu {

// The register states the operating system saves on a context switch (XCR0). XGETBV spelled out:
// its intrinsic needs the xsave target, which the callers' files lack. Ask only once OSXSAVE is set.
inline unsigned saved_state() {
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    return xcr0;
}

// AVX instructions may run: the processor has them, and the operating system saves the upper
// halves of the YMM registers on a context switch (OSXSAVE, then XCR0's SSE and AVX bits). Without
// the latter, the first interrupted 256-bit instruction would lose its state.
inline bool avx_usable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) {
        return false;
    }
    constexpr unsigned kSseAndAvxState = 0x6;
    return (saved_state() & kSseAndAvxState) == kSseAndAvxState;
}

// AVX-512 Foundation instructions may run: the processor has them (CPUID leaf 7), and the
// operating system saves the opmask registers and all of the 512-bit ones (XCR0's bits 5 to 7)
// besides the AVX state.
inline bool avx512_usable() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!avx_usable() || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || (ebx & bit_AVX512F) == 0) {
        return false;
    }
    constexpr unsigned kAvx512State = 0xE6;  // SSE, AVX, opmask, ZMM upper halves, ZMM16-31
    return (saved_state() & kAvx512State) == kAvx512State;
}

}  // namespace vyn::cpu
#endif
