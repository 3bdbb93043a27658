#pragma once

// What the processor and the operating system let the module run, asked once, of CPUID and XGETBV
// (x86-64) or of the kernel's AT_HWCAP (aarch64) directly: the compiler runtime's feature cache
// (__builtin_cpu_supports) is not linked by every toolchain the module is built with. The
// checksum's kernels and the operators' kernels are chosen from this one answer.

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace vyn::cpu {

struct Features {
    bool avx = false;      // AVX, its YMM state saved by the operating system
    bool avx512 = false;   // AVX-512 Foundation, its opmask and ZMM state saved as well
    bool pclmul = false;   // PCLMULQDQ
    bool vpclmul = false;  // VPCLMULQDQ and AVX2, with AVX usable
    bool pmull = false;    // aarch64: PMULL
    bool crc32 = false;    // aarch64: the CRC-32 instructions
};

namespace detail {

#if defined(__x86_64__) || defined(__i386__)
// The register states the operating system saves on a context switch (XCR0). XGETBV spelled out:
// its intrinsic needs the xsave target, which the callers' files lack. Ask only once OSXSAVE is set.
inline unsigned saved_state() {
    unsigned xcr0 = 0, xcr0_high = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    return xcr0;
}

inline Features query() {
    Features f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return f;
    }
    f.pclmul = (ecx & bit_PCLMUL) != 0;
    // AVX instructions may run only where the operating system saves the upper halves of the YMM
    // registers on a context switch (OSXSAVE, then XCR0's SSE and AVX bits): otherwise the first
    // interrupted 256-bit instruction would lose its state.
    constexpr unsigned kSseAndAvxState = 0x6;
    f.avx = (ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0 && (saved_state() & kSseAndAvxState) == kSseAndAvxState;
    if (!f.avx || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) {
        return f;
    }
    f.vpclmul = f.pclmul && (ebx & bit_AVX2) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
    // AVX-512 also needs the opmask registers and all of the 512-bit ones saved (XCR0's bits 5 to 7).
    constexpr unsigned kAvx512State = 0xE6;  // SSE, AVX, opmask, ZMM upper halves, ZMM16-31
    f.avx512 = (ebx & bit_AVX512F) != 0 && (saved_state() & kAvx512State) == kAvx512State;
    return f;
}
#elif defined(__aarch64__) && defined(__linux__)
inline Features query() {
    // HWCAP_PMULL and HWCAP_CRC32 of <asm/hwcap.h>, which not every C library's headers include.
    constexpr unsigned long kHwcapPmull = 1ul << 4;
    constexpr unsigned long kHwcapCrc32 = 1ul << 7;
    const unsigned long hwcap = getauxval(AT_HWCAP);
    Features f;
    f.pmull = (hwcap & kHwcapPmull) != 0;
    f.crc32 = (hwcap & kHwcapCrc32) != 0;
    return f;
}
#else
inline Features query() {
    return {};
}
#endif

}  // namespace detail

// The answer, asked on first use and kept.
inline const Features& features() {
    static const Features answer = detail::query();
    return answer;
}

}  // namespace vyn::cpu
