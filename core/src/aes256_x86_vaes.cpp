// AES-256 with VAES on 256-bit registers: the many-block kernels of aes256_x86_batches.hpp at
// two blocks per register, eight registers in flight; everything else is AES-NI's.
#include "platform.hpp"

#if defined(KESTRINE_X86_64)
#define KESTRINE_X86_TARGET "vaes,avx2,aes,sse4.1,ssse3"
#endif

#include "aes256_generic.hpp"
#include "aes256_x86.hpp"
#include "aes256_x86_batches.hpp"
#include "processor_features.hpp"

#if defined(KESTRINE_X86_64)

namespace kestrine::x86::vaes {
namespace {

// Two blocks per register: block 2j in the low 128-bit lane, block 2j + 1 in the high one.
struct Ymm {
    using Register = __m256i;
    static constexpr std::size_t BLOCKS = 2;
    static constexpr std::size_t REGISTERS = 8;

    KESTRINE_X86_INLINE static Register load(const std::uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    KESTRINE_X86_INLINE static void store(std::uint8_t* p, Register v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
    }
    KESTRINE_X86_INLINE static Register xor_(Register a, Register b) { return _mm256_xor_si256(a, b); }
    KESTRINE_X86_INLINE static Register aesenc(Register x, Register k) { return _mm256_aesenc_epi128(x, k); }
    KESTRINE_X86_INLINE static Register aesenclast(Register x, Register k) { return _mm256_aesenclast_epi128(x, k); }
    KESTRINE_X86_INLINE static Register aesdec(Register x, Register k) { return _mm256_aesdec_epi128(x, k); }
    KESTRINE_X86_INLINE static Register aesdeclast(Register x, Register k) { return _mm256_aesdeclast_epi128(x, k); }
    // One broadcast load and one in-lane shuffle.
    KESTRINE_X86_INLINE static Register round_key(const std::uint32_t* w, std::size_t r) {
        const Register words =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r)));
        return _mm256_shuffle_epi8(words, _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                                           1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    }
    KESTRINE_X86_INLINE static __m128i low(Register v) { return _mm256_castsi256_si128(v); }
    KESTRINE_X86_INLINE static Register reverse_blocks(Register v) {
        return _mm256_shuffle_epi8(v, _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                                       12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    }
    // 64-bit lanes, lowest first: (low, high) of c, then of c + 1.
    KESTRINE_X86_INLINE static Register counters(const Counter128& c) {
        const Counter128 d = c.plus(1);
        return _mm256_set_epi64x(static_cast<long long>(d.high), static_cast<long long>(d.low),
                                 static_cast<long long>(c.high), static_cast<long long>(c.low));
    }
    KESTRINE_X86_INLINE static Register counter_blocks(const Counter128& c) {
        return _mm256_broadcastsi128_si256(counter_block(c));
    }
    KESTRINE_X86_INLINE static Register block_numbers(std::size_t k) {
        return _mm256_set_epi64x(static_cast<long long>((k + 1) << 56), 0, static_cast<long long>(k << 56), 0);
    }
    KESTRINE_X86_INLINE static Register add_bytes(Register a, Register b) { return _mm256_add_epi8(a, b); }
    // The block before the batch, then the batch's first block.
    KESTRINE_X86_INLINE static Register blocks_before(__m128i previous, const std::uint8_t* in) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(previous), load_block(in), 1);
    }
    // Zero idioms, which cost no execution unit and, VEX-encoded, clear the upper halves too:
    // cheaper than vzeroall (about 1 ns against 2.5 to 3.5 ns per call on Zen 3).
    KESTRINE_X86_INLINE static void clear_registers() {
        __asm__ __volatile__(
            "vpxor %%xmm0, %%xmm0, %%xmm0\n\tvpxor %%xmm1, %%xmm1, %%xmm1\n\t"
            "vpxor %%xmm2, %%xmm2, %%xmm2\n\tvpxor %%xmm3, %%xmm3, %%xmm3\n\t"
            "vpxor %%xmm4, %%xmm4, %%xmm4\n\tvpxor %%xmm5, %%xmm5, %%xmm5\n\t"
            "vpxor %%xmm6, %%xmm6, %%xmm6\n\tvpxor %%xmm7, %%xmm7, %%xmm7\n\t"
            "vpxor %%xmm8, %%xmm8, %%xmm8\n\tvpxor %%xmm9, %%xmm9, %%xmm9\n\t"
            "vpxor %%xmm10, %%xmm10, %%xmm10\n\tvpxor %%xmm11, %%xmm11, %%xmm11\n\t"
            "vpxor %%xmm12, %%xmm12, %%xmm12\n\tvpxor %%xmm13, %%xmm13, %%xmm13\n\t"
            "vpxor %%xmm14, %%xmm14, %%xmm14\n\tvpxor %%xmm15, %%xmm15, %%xmm15"
            :
            :
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
              "xmm13", "xmm14", "xmm15", "memory");
    }
};

using Kernels = Batches<Ymm>;

constexpr Aes256Implementation VAES{
    .name = "vaes",
    .hardware = true,
    .constant_time = true,
    // Wider registers do nothing for key expansion, single blocks or a serial chain (IGE, CBC
    // encryption): those are the AES-NI functions.
    .block = aesni::BLOCK_CIPHER,
    .ecb = Kernels::ECB,
    .ige = aesni::IGE,
    .cbc = {.encrypt = aesni::cbc_encrypt, .decrypt = Kernels::cbc_decrypt},
    .ctr = Kernels::CTR,
};

}  // namespace
}  // namespace kestrine::x86::vaes

#endif  // KESTRINE_X86_64

namespace kestrine {

const Aes256Implementation* find_x86_vaes(const ProcessorFeatures& features) {
#if defined(KESTRINE_X86_64)
    return features.x86_vaes ? &with_generic_kernels<x86::vaes::VAES>() : nullptr;
#else
    (void)features;
    return nullptr;
#endif
}

}  // namespace kestrine
