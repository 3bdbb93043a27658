#pragma once

// The vector operations the kernels are written with, one set per instruction set. A kernel's body
// (kernels_tpl.hpp, planes_tpl.hpp) is written once over these, and compiled once per set inside
// that set's target region (VYN_TARGET_BEGIN), never with a global -mavx: the module has to load on
// any processor of its architecture, and runs each set only where the processor has it.
//
// A set's operations on its vectors V: load, store, splat, and max0 (max(v, 0), which is
// v > 0 ? v : +0.0, NaN and -0.0 included), besides + and *, which the compilers define on vector
// types lane by lane, each rounded to single precision; masks of lanes from eq (ordered ==),
// eq_where (eq in the lanes of a mask), all_if and either; where and where_not (v in the lanes of
// a mask, or outside them, else zero bits) and merge (bitwise or); append_unmarked, which appends
// to a list the indices of the lanes outside a mask, in order; and transpose, a square block of
// kWidth vectors of kWidth values (rows, or planes) into the other.
// Plain has one lane and no operations: the plain loops.

#include <cstdint>

#define VYN_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define VYN_TARGET_BEGIN(isa) VYN_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VYN_TARGET_END VYN_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define VYN_TARGET_BEGIN(isa) VYN_PRAGMA(GCC push_options) VYN_PRAGMA(GCC target(isa))
#define VYN_TARGET_END VYN_PRAGMA(GCC pop_options)
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Eight- and sixteen-lane sets, chosen at run time where the processor has them.
#if defined(__x86_64__) && defined(__SSE2__) && defined(__GNUC__)
#define VYN_WIDE_KERNELS 1
#include <immintrin.h>
#endif

namespace vyn::lanes {

struct Plain {
    static constexpr std::uint64_t kWidth = 1;
};

#if defined(__SSE2__)
// For each mask of four lanes, how many are set, and their numbers in order.
constexpr std::uint32_t kLaneCount[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
inline const __m128i kLanesOf[16] = {
    _mm_setr_epi32(0, 0, 0, 0), _mm_setr_epi32(0, 0, 0, 0), _mm_setr_epi32(1, 0, 0, 0), _mm_setr_epi32(0, 1, 0, 0),
    _mm_setr_epi32(2, 0, 0, 0), _mm_setr_epi32(0, 2, 0, 0), _mm_setr_epi32(1, 2, 0, 0), _mm_setr_epi32(0, 1, 2, 0),
    _mm_setr_epi32(3, 0, 0, 0), _mm_setr_epi32(0, 3, 0, 0), _mm_setr_epi32(1, 3, 0, 0), _mm_setr_epi32(0, 1, 3, 0),
    _mm_setr_epi32(2, 3, 0, 0), _mm_setr_epi32(0, 2, 3, 0), _mm_setr_epi32(1, 2, 3, 0), _mm_setr_epi32(0, 1, 2, 3),
};

// The lanes of `need` (four bits) added to `first`, stored at calls[count]: four indices stored, as
// many kept. The list has room for three past its last.
inline void append_four(std::uint32_t* calls, std::uint32_t& count, std::uint64_t first, int need) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(calls + count),
                     _mm_add_epi32(_mm_set1_epi32(static_cast<int>(first)), kLanesOf[need]));
    count += kLaneCount[need];
}

// The baseline of x86-64: no target region needed.
struct Sse2 {
    using V = __m128;
    using Mask = __m128;
    using Narrower = Plain;
    static constexpr std::uint64_t kWidth = 4;

    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V splat(float v) { return _mm_set1_ps(v); }
    static V max0(V v) { return _mm_max_ps(v, _mm_setzero_ps()); }
    static Mask eq(V a, V b) { return _mm_cmpeq_ps(a, b); }
    static Mask eq_where(Mask m, V a, V b) { return _mm_and_ps(m, _mm_cmpeq_ps(a, b)); }
    static Mask all_if(bool all) { return _mm_castsi128_ps(_mm_set1_epi32(all ? -1 : 0)); }
    static Mask either(Mask a, Mask b) { return _mm_or_ps(a, b); }
    static V where(Mask m, V v) { return _mm_and_ps(m, v); }
    static V where_not(Mask m, V v) { return _mm_andnot_ps(m, v); }
    static V merge(V a, V b) { return _mm_or_ps(a, b); }
    static void append_unmarked(std::uint32_t* calls, std::uint32_t& count, std::uint64_t first, Mask known) {
        append_four(calls, count, first, ~_mm_movemask_ps(known) & 0xF);
    }
    static void transpose(const float* from, std::uint64_t from_stride, float* to, std::uint64_t to_stride) {
        __m128 r0 = _mm_loadu_ps(from);
        __m128 r1 = _mm_loadu_ps(from + from_stride);
        __m128 r2 = _mm_loadu_ps(from + 2 * from_stride);
        __m128 r3 = _mm_loadu_ps(from + 3 * from_stride);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(to, r0);
        _mm_storeu_ps(to + to_stride, r1);
        _mm_storeu_ps(to + 2 * to_stride, r2);
        _mm_storeu_ps(to + 3 * to_stride, r3);
    }
};
#endif

#if defined(VYN_WIDE_KERNELS)
VYN_TARGET_BEGIN("avx")
// AVX alone, without FMA: a product and a sum are rounded each.
struct Avx {
    using V = __m256;
    using Mask = __m256;
    using Narrower = Sse2;
    static constexpr std::uint64_t kWidth = 8;

    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V splat(float v) { return _mm256_set1_ps(v); }
    static V max0(V v) { return _mm256_max_ps(v, _mm256_setzero_ps()); }
    static Mask eq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static Mask eq_where(Mask m, V a, V b) { return _mm256_and_ps(m, _mm256_cmp_ps(a, b, _CMP_EQ_OQ)); }
    static Mask all_if(bool all) { return _mm256_castsi256_ps(_mm256_set1_epi32(all ? -1 : 0)); }
    static Mask either(Mask a, Mask b) { return _mm256_or_ps(a, b); }
    static V where(Mask m, V v) { return _mm256_and_ps(m, v); }
    static V where_not(Mask m, V v) { return _mm256_andnot_ps(m, v); }
    static V merge(V a, V b) { return _mm256_or_ps(a, b); }
    static void append_unmarked(std::uint32_t* calls, std::uint32_t& count, std::uint64_t first, Mask known) {
        const int need = ~_mm256_movemask_ps(known) & 0xFF;
        append_four(calls, count, first, need & 0xF);
        append_four(calls, count, first + 4, need >> 4);
    }
    // By pairs of rows interleaved, then pairs of pairs, then the 128-bit halves swapped. Inlined:
    // a call for each block of eight rows made a run of 100,000 rows dearer
    // (benchmarks/call_instructions.py).
    [[gnu::always_inline]] static void transpose(const float* from, std::uint64_t from_stride, float* to, std::uint64_t to_stride) {
        __m256 t[8];
        for (std::uint64_t k = 0; k < 8; k += 2) {
            const __m256 a = _mm256_loadu_ps(from + k * from_stride);
            const __m256 b = _mm256_loadu_ps(from + (k + 1) * from_stride);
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
        for (std::uint64_t c = 0; c < 4; ++c) {
            _mm256_storeu_ps(to + c * to_stride, _mm256_permute2f128_ps(u[c], u[c + 4], 0x20));
            _mm256_storeu_ps(to + (c + 4) * to_stride, _mm256_permute2f128_ps(u[c], u[c + 4], 0x31));
        }
    }
};
VYN_TARGET_END

VYN_TARGET_BEGIN("avx512f")
// AVX-512 Foundation alone, without FMA. No transpose: its sets' transposes are Avx's.
struct Avx512 {
    using V = __m512;
    using Mask = __mmask16;
    using Narrower = Avx;
    static constexpr std::uint64_t kWidth = 16;

    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V splat(float v) { return _mm512_set1_ps(v); }
    // The zero-masking form with every lane set: the plain form reads an undefined source that GCC 12
    // warns of.
    static V max0(V v) { return _mm512_maskz_max_ps(0xFFFF, v, _mm512_setzero_ps()); }
    static Mask eq(V a, V b) { return _mm512_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    static Mask eq_where(Mask m, V a, V b) { return _mm512_mask_cmp_ps_mask(m, a, b, _CMP_EQ_OQ); }
    static Mask all_if(bool all) { return all ? 0xFFFF : 0; }
    static Mask either(Mask a, Mask b) { return static_cast<Mask>(a | b); }
    static V where(Mask m, V v) { return _mm512_maskz_mov_ps(m, v); }
    static V where_not(Mask m, V v) { return _mm512_maskz_mov_ps(static_cast<Mask>(~m), v); }
    static V merge(V a, V b) {
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
    }
    static void append_unmarked(std::uint32_t* calls, std::uint32_t& count, std::uint64_t first, Mask known) {
        const auto need = static_cast<Mask>(~known);
        const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        _mm512_mask_compressstoreu_epi32(calls + count, need,
                                         _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(first)), lanes));
        count += static_cast<std::uint32_t>(__builtin_popcount(need));
    }
};
VYN_TARGET_END
#endif

}  // namespace vyn::lanes
