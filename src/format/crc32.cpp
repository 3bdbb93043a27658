#include "format/crc32.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/cpu.hpp"
#include "format/crc32_kernels.hpp"
#include "format/little_endian.hpp"

// Each kernel's instructions are enabled for its own functions only, and used only where the
// processor reports them: the module has to load, and checksum, on any CPU of its architecture.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VYN_CRC32_CLMUL 1
#include <immintrin.h>
#define VYN_TARGET_VPCLMUL __attribute__((target("avx2,vpclmulqdq,pclmul")))
#elif defined(__aarch64__) && defined(__linux__) && (defined(__GNUC__) || defined(__clang__))
#define VYN_CRC32_ARM 1
#include <arm_acle.h>
#include <arm_neon.h>
#if defined(__clang__)
#define VYN_TARGET_PMULL __attribute__((target("aes")))
#define VYN_TARGET_CRC __attribute__((target("crc")))
#else
#define VYN_TARGET_PMULL __attribute__((target("+crypto")))
#define VYN_TARGET_CRC __attribute__((target("+crc")))
#endif
#endif

namespace vyn {

namespace {

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[0] is the byte-at-a-time table; tables[k][i] advances tables[k-1][i] by one zero byte,
// which lets the loop below fold eight input bytes per step.
constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < 8; ++k) {
        for (std::size_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();
static_assert(kTables[0][1] == 0x77073096u);

#if VYN_CRC32_CLMUL || VYN_CRC32_ARM

// Folding constants, derived from the polynomial P = x^32 + 0x04C11DB7 rather than copied in.
// The data is bit-reflected, so every constant is too; a product of two reflected values comes
// out one bit low, which the extra shift by one makes up for.
constexpr std::uint64_t kPolynomial = 0x104C11DB7u;

// x^n mod P, in normal bit order.
constexpr std::uint64_t x_pow_mod(unsigned n) {
    std::uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r >> 32) {
            r ^= kPolynomial;
        }
    }
    return r;
}

constexpr std::uint64_t reflect(std::uint64_t v, unsigned bits) {
    std::uint64_t r = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r |= ((v >> i) & 1u) << (bits - 1 - i);
    }
    return r;
}

// Multiplier that moves a 64-bit half across `bits` bits of data: x^(bits +- 32) mod P.
constexpr std::uint64_t fold_constant(unsigned exponent) {
    return reflect(x_pow_mod(exponent), 32) << 1;
}

// floor(x^64 / P), the Barrett reduction's estimate of the quotient.
constexpr std::uint64_t barrett_quotient() {
    std::uint64_t q = 0;
    unsigned __int128 a = static_cast<unsigned __int128>(1) << 64;
    for (int shift = 32; shift >= 0; --shift) {
        if ((a >> (shift + 32)) & 1u) {
            a ^= static_cast<unsigned __int128>(kPolynomial) << shift;
            q |= std::uint64_t{1} << shift;
        }
    }
    return q;
}

// Lane order of a 128-bit register: the low 64 bits hold the earlier bytes, which lie further
// from the end of the data and so take the larger power of x.
constexpr std::uint64_t kFold512Low = fold_constant(4 * 128 + 32);
constexpr std::uint64_t kFold512High = fold_constant(4 * 128 - 32);
constexpr std::uint64_t kFold128Low = fold_constant(128 + 32);
constexpr std::uint64_t kFold128High = fold_constant(128 - 32);
constexpr std::uint64_t kFold64 = fold_constant(64);
constexpr std::uint64_t kReflectedPolynomial = reflect(kPolynomial, 33);
constexpr std::uint64_t kReflectedQuotient = reflect(barrett_quotient(), 33);

#endif  // VYN_CRC32_CLMUL || VYN_CRC32_ARM

#if VYN_CRC32_CLMUL

// The distances of the x86-64 kernels' eight lanes: 1024 bits in their main loops, 256 while they
// gather them.
constexpr std::uint64_t kFold1024Low = fold_constant(8 * 128 + 32);
constexpr std::uint64_t kFold1024High = fold_constant(8 * 128 - 32);
constexpr std::uint64_t kFold256Low = fold_constant(2 * 128 + 32);
constexpr std::uint64_t kFold256High = fold_constant(2 * 128 - 32);

inline __m128i pair(std::uint64_t low, std::uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// acc * x^distance + next, for the distance that `k` encodes (low half by k's low constant,
// high half by its high one).
__attribute__((target("pclmul"))) inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The last whole 16-byte blocks folded into `acc`, then its 128 bits reduced to the CRC register;
// `length` is a multiple of 16.
__attribute__((target("pclmul"))) inline std::uint32_t fold_rest(__m128i acc, const std::uint8_t* p,
                                                                  std::uint64_t length) {
    const __m128i k128 = pair(kFold128Low, kFold128High);
    for (; length >= 16; p += 16, length -= 16) {
        acc = fold(acc, k128, load128(p));
    }

    // 128 bits -> 64: the low half moves across the high one.
    const __m128i low32_mask = _mm_setr_epi32(-1, 0, -1, 0);
    acc = _mm_xor_si128(_mm_srli_si128(acc, 8), _mm_clmulepi64_si128(acc, k128, 0x10));
    // 64 bits -> 32 plus a remainder to reduce: the low 32 bits move across the rest.
    const __m128i k64 = pair(kFold64, 0);
    acc = _mm_xor_si128(_mm_srli_si128(acc, 4), _mm_clmulepi64_si128(_mm_and_si128(acc, low32_mask), k64, 0x00));

    // Barrett reduction: q = (low 32 bits * floor(x^64 / P)) mod x^32, then acc - q * P.
    const __m128i barrett = pair(kReflectedPolynomial, kReflectedQuotient);
    __m128i q = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(acc, low32_mask), barrett, 0x10), low32_mask);
    acc = _mm_xor_si128(acc, _mm_clmulepi64_si128(q, barrett, 0x00));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(acc, 4)));
}

// Four consecutive blocks folded into one, pairwise: two folds deep rather than three. The result
// stands where the last block did.
__attribute__((target("pclmul"))) inline __m128i gather4(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i k128 = pair(kFold128Low, kFold128High);
    const __m128i k256 = pair(kFold256Low, kFold256High);
    return fold(fold(a0, k128, a1), k256, fold(a2, k128, a3));
}

// `length` is a multiple of 16 and at least 64.
__attribute__((target("pclmul"))) std::uint32_t fold_blocks(std::uint32_t crc, const std::uint8_t* p,
                                                             std::uint64_t length) {
    const __m128i first = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    const __m128i k512 = pair(kFold512Low, kFold512High);
    __m128i acc;
    if (length < 128) {
        acc = gather4(first, load128(p + 16), load128(p + 32), load128(p + 48));
        p += 64;
        length -= 64;
    } else {
        // Eight independent accumulators, 128 bytes a step. A lane's step is a multiplication and
        // two XORs in a row, some nine cycles where a multiplication takes seven, and a multiplier
        // that starts one a cycle needs more than the eight that four lanes would give it in that
        // time.
        __m128i a0 = first;
        __m128i a1 = load128(p + 16);
        __m128i a2 = load128(p + 32);
        __m128i a3 = load128(p + 48);
        __m128i a4 = load128(p + 64);
        __m128i a5 = load128(p + 80);
        __m128i a6 = load128(p + 96);
        __m128i a7 = load128(p + 112);
        p += 128;
        length -= 128;

        const __m128i k1024 = pair(kFold1024Low, kFold1024High);
        for (; length >= 128; p += 128, length -= 128) {
            a0 = fold(a0, k1024, load128(p));
            a1 = fold(a1, k1024, load128(p + 16));
            a2 = fold(a2, k1024, load128(p + 32));
            a3 = fold(a3, k1024, load128(p + 48));
            a4 = fold(a4, k1024, load128(p + 64));
            a5 = fold(a5, k1024, load128(p + 80));
            a6 = fold(a6, k1024, load128(p + 96));
            a7 = fold(a7, k1024, load128(p + 112));
        }
        acc = fold(gather4(a0, a1, a2, a3), k512, gather4(a4, a5, a6, a7));
        // Four more blocks, gathered alongside, join it by one fold rather than four in a row.
        if (length >= 64) {
            acc = fold(acc, k512, gather4(load128(p), load128(p + 16), load128(p + 32), load128(p + 48)));
            p += 64;
            length -= 64;
        }
    }
    return fold_rest(acc, p, length);
}

// The same fold twice as wide: a 256-bit register holds two 128-bit lanes, and one VPCLMULQDQ
// multiplies both, each by the constants of the register's distance.
VYN_TARGET_VPCLMUL inline __m256i fold(__m256i acc, __m256i k, __m256i next) {
    const __m256i low = _mm256_clmulepi64_epi128(acc, k, 0x00);
    const __m256i high = _mm256_clmulepi64_epi128(acc, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}

VYN_TARGET_VPCLMUL inline __m256i load256(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VYN_TARGET_VPCLMUL inline __m256i pair256(std::uint64_t low, std::uint64_t high) {
    return _mm256_broadcastsi128_si256(pair(low, high));
}

// `length` is a multiple of 16 and at least 128.
VYN_TARGET_VPCLMUL std::uint32_t fold_blocks_wide(std::uint32_t crc, const std::uint8_t* p, std::uint64_t length) {
    // Four registers of two lanes: eight 128-bit folds in flight, 128 bytes a step.
    __m256i a0 = _mm256_xor_si256(load256(p), _mm256_setr_epi32(static_cast<int>(crc), 0, 0, 0, 0, 0, 0, 0));
    __m256i a1 = load256(p + 32);
    __m256i a2 = load256(p + 64);
    __m256i a3 = load256(p + 96);
    p += 128;
    length -= 128;

    const __m256i k1024 = pair256(kFold1024Low, kFold1024High);
    for (; length >= 128; p += 128, length -= 128) {
        a0 = fold(a0, k1024, load256(p));
        a1 = fold(a1, k1024, load256(p + 32));
        a2 = fold(a2, k1024, load256(p + 64));
        a3 = fold(a3, k1024, load256(p + 96));
    }

    const __m256i k256 = pair256(kFold256Low, kFold256High);
    __m256i acc = fold(a0, k256, a1);
    acc = fold(acc, k256, a2);
    acc = fold(acc, k256, a3);
    for (; length >= 32; p += 32, length -= 32) {
        acc = fold(acc, k256, load256(p));
    }

    // The low lane holds the earlier 16 bytes, 128 bits before the high one.
    const __m128i k128 = pair(kFold128Low, kFold128High);
    return fold_rest(fold(_mm256_castsi256_si128(acc), k128, _mm256_extracti128_si256(acc, 1)), p, length);
}

#endif  // VYN_CRC32_CLMUL

#if VYN_CRC32_ARM

// The x86 fold above, in NEON: PMULL multiplies the low halves, PMULL2 the high ones.
VYN_TARGET_PMULL inline uint64x2_t clmul_low(uint64x2_t a, uint64x2_t b) {
    return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0)));
}

VYN_TARGET_PMULL inline uint64x2_t clmul_high(uint64x2_t a, uint64x2_t b) {
    return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

// The low half of `a` times the high half of `b`.
VYN_TARGET_PMULL inline uint64x2_t clmul_low_high(uint64x2_t a, uint64x2_t b) {
    return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 1)));
}

// The register shifted down by `bytes` bytes, zeros coming in at the top.
template <int bytes>
inline uint64x2_t shift_down(uint64x2_t v) {
    return vreinterpretq_u64_u8(vextq_u8(vreinterpretq_u8_u64(v), vdupq_n_u8(0), bytes));
}

VYN_TARGET_PMULL inline uint64x2_t fold(uint64x2_t acc, uint64x2_t k, uint64x2_t next) {
    return veorq_u64(veorq_u64(clmul_low(acc, k), clmul_high(acc, k)), next);
}

inline uint64x2_t pair(std::uint64_t low, std::uint64_t high) {
    return vcombine_u64(vcreate_u64(low), vcreate_u64(high));
}

// `length` is a multiple of 16 and at least 64.
VYN_TARGET_PMULL std::uint32_t fold_blocks(std::uint32_t crc, const std::uint8_t* p, std::uint64_t length) {
    auto load = [](const std::uint8_t* q) { return vreinterpretq_u64_u8(vld1q_u8(q)); };

    uint64x2_t a0 = veorq_u64(load(p), pair(crc, 0));
    uint64x2_t a1 = load(p + 16);
    uint64x2_t a2 = load(p + 32);
    uint64x2_t a3 = load(p + 48);
    p += 64;
    length -= 64;

    const uint64x2_t k512 = pair(kFold512Low, kFold512High);
    for (; length >= 64; p += 64, length -= 64) {
        a0 = fold(a0, k512, load(p));
        a1 = fold(a1, k512, load(p + 16));
        a2 = fold(a2, k512, load(p + 32));
        a3 = fold(a3, k512, load(p + 48));
    }

    const uint64x2_t k128 = pair(kFold128Low, kFold128High);
    uint64x2_t acc = fold(a0, k128, a1);
    acc = fold(acc, k128, a2);
    acc = fold(acc, k128, a3);
    for (; length >= 16; p += 16, length -= 16) {
        acc = fold(acc, k128, load(p));
    }

    const uint64x2_t low32_mask = pair(0xFFFFFFFFu, 0xFFFFFFFFu);
    acc = veorq_u64(shift_down<8>(acc), clmul_low_high(acc, k128));
    const uint64x2_t k64 = pair(kFold64, 0);
    acc = veorq_u64(shift_down<4>(acc), clmul_low(vandq_u64(acc, low32_mask), k64));

    const uint64x2_t barrett = pair(kReflectedPolynomial, kReflectedQuotient);
    const uint64x2_t q = vandq_u64(clmul_low_high(vandq_u64(acc, low32_mask), barrett), low32_mask);
    acc = veorq_u64(acc, clmul_low(q, barrett));
    return vgetq_lane_u32(vreinterpretq_u32_u64(shift_down<4>(acc)), 0);
}

// The CRC-32 instructions, eight bytes per step: one instruction each, two or three cycles of
// latency apiece on current cores.
VYN_TARGET_CRC std::uint32_t crc32_instructions(std::uint32_t crc, const std::uint8_t* p, std::uint64_t length) {
    for (; length >= 8; p += 8, length -= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        crc = __crc32d(crc, v);
    }
    for (; length > 0; ++p, --length) {
        crc = __crc32b(crc, *p);
    }
    return crc;
}

#endif  // VYN_CRC32_ARM

}  // namespace

namespace crc32_kernels {

std::uint32_t update_table(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length) {
    while (length >= 8) {
        const std::uint32_t lo = load_le32(data) ^ crc;
        const std::uint32_t hi = load_le32(data + 4);
        crc = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
              kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
        data += 8;
        length -= 8;
    }
    while (length--) {
        crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFFu];
    }
    return crc;
}

namespace {

bool always() {
    return true;
}

#if VYN_CRC32_CLMUL || VYN_CRC32_ARM
// A buffer of 64 bytes or more is folded in whole 16-byte blocks; `rest` takes what is left, and
// any shorter buffer.
std::uint32_t fold_then(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length, Update rest) {
    if (length >= 64) {
        const std::uint64_t folded = length & ~std::uint64_t{15};
        crc = fold_blocks(crc, data, folded);
        data += folded;
        length -= folded;
    }
    return rest(crc, data, length);
}
#endif

#if VYN_CRC32_CLMUL
bool has_pclmul() {
    return cpu::features().pclmul;
}

std::uint32_t update_clmul(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length) {
    return fold_then(crc, data, length, update_table);
}

bool has_vpclmul() {
    return cpu::features().vpclmul;
}

// Below 128 bytes the wide kernel has no full step; the 128-bit one takes those.
std::uint32_t update_vpclmul(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length) {
    if (length < 128) {
        return update_clmul(crc, data, length);
    }
    const std::uint64_t folded = length & ~std::uint64_t{15};
    return update_table(fold_blocks_wide(crc, data, folded), data + folded, length - folded);
}
#endif

#if VYN_CRC32_ARM
bool has_pmull() {
    return cpu::features().pmull;
}

bool has_crc32() {
    return cpu::features().crc32;
}

// What is not folded goes to the CRC-32 instructions where the processor has them.
std::uint32_t update_pmull(std::uint32_t crc, const std::uint8_t* data, std::uint64_t length) {
    static const Update rest = has_crc32() ? crc32_instructions : update_table;
    return fold_then(crc, data, length, rest);
}
#endif

const Kernel kKernels[] = {
#if VYN_CRC32_CLMUL
    {"vpclmul", has_vpclmul, update_vpclmul},
    {"clmul", has_pclmul, update_clmul},
#endif
#if VYN_CRC32_ARM
    {"pmull", has_pmull, update_pmull},
    {"crc32", has_crc32, crc32_instructions},
#endif
    {"table", always, update_table},
};

const Kernel& pick() {
    for (const Kernel& k : kKernels) {
        if (k.supported()) {
            return k;
        }
    }
    return kKernels[std::size(kKernels) - 1];
}

const Kernel& active() {
    static const Kernel& kernel = pick();
    return kernel;
}

}  // namespace

std::vector<Kernel> all() {
    return {std::begin(kKernels), std::end(kKernels)};
}

const char* active_kernel() {
    return active().name;
}

// The register holds the CRC before its final inversion, so a finished CRC-32 is inverted back
// to continue from it; 0, the CRC-32 of no bytes, starts the register at 0xFFFFFFFF.
std::uint32_t continue_crc32(Update update, const std::uint8_t* data, std::uint64_t length, std::uint32_t previous) {
    return update(previous ^ 0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

}  // namespace crc32_kernels

std::uint32_t compute_crc32(const std::uint8_t* data, std::uint64_t length, std::uint32_t previous) {
    return crc32_kernels::continue_crc32(crc32_kernels::active().update, data, length, previous);
}

}  // namespace vyn
