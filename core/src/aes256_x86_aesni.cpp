// AES-256 with the x86-64 AES instructions on 128-bit registers: key expansion, single
// blocks and the serial chains here, the many-block kernels from aes256_x86_batches.hpp at a
// width of one block per register, eight registers in flight. Round keys are taken from the
// schedule where they are used and live only in registers, which every function clears before
// it returns.
#include "platform.hpp"

#if defined(KESTRINE_X86_64)
#define KESTRINE_X86_TARGET "aes,sse4.1,ssse3"
#endif

#include "aes256_generic.hpp"
#include "aes256_x86.hpp"
#include "aes256_x86_batches.hpp"
#include "processor_features.hpp"

#if defined(KESTRINE_X86_64)

namespace kestrine::x86::aesni {
namespace {

KESTRINE_X86_INLINE void store_round_key(std::uint32_t* w, std::size_t round, __m128i key) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 4 * round), swap_words(key));
}

// Lane i becomes the XOR of lanes 0..i: each new schedule word is the one eight words back
// XORed with the word before it.
KESTRINE_X86_INLINE __m128i prefix_xor(__m128i v) {
    v = _mm_xor_si128(v, _mm_slli_si128(v, 4));
    return _mm_xor_si128(v, _mm_slli_si128(v, 8));
}

// Round key 2k: RotWord(SubWord(last word of round key 2k-1)) ^ Rcon feeds the first word.
template <int Rcon>
KESTRINE_X86_INLINE __m128i next_even(__m128i two_back, __m128i previous) {
    const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, Rcon), 0xFF);
    return _mm_xor_si128(prefix_xor(two_back), t);
}

// Round key 2k+1: SubWord(last word of round key 2k), no rotation, no constant.
KESTRINE_X86_INLINE __m128i next_odd(__m128i two_back, __m128i previous) {
    const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, 0), 0xAA);
    return _mm_xor_si128(prefix_xor(two_back), t);
}

// Round key `round` into its slot: in order for encryption; for the equivalent inverse cipher
// in reverse order, with InvMixColumns on the inner round keys.
template <bool Inverse>
KESTRINE_X86_INLINE void put(std::uint32_t* w, std::size_t round, __m128i key) {
    if constexpr (Inverse)
        store_round_key(w, 14 - round, round == 0 || round == 14 ? key : _mm_aesimc_si128(key));
    else
        store_round_key(w, round, key);
}

// Only the last two round keys are ever held, each stored as it comes: there is no array of
// them to wipe.
template <bool Inverse>
KESTRINE_X86_INLINE void expand(const std::uint8_t* key, std::uint32_t* w) {
    __m128i even = load_block(key), odd = load_block(key + 16);
    put<Inverse>(w, 0, even);
    put<Inverse>(w, 1, odd);
    even = next_even<0x01>(even, odd);
    put<Inverse>(w, 2, even);
    odd = next_odd(odd, even);
    put<Inverse>(w, 3, odd);
    even = next_even<0x02>(even, odd);
    put<Inverse>(w, 4, even);
    odd = next_odd(odd, even);
    put<Inverse>(w, 5, odd);
    even = next_even<0x04>(even, odd);
    put<Inverse>(w, 6, even);
    odd = next_odd(odd, even);
    put<Inverse>(w, 7, odd);
    even = next_even<0x08>(even, odd);
    put<Inverse>(w, 8, even);
    odd = next_odd(odd, even);
    put<Inverse>(w, 9, odd);
    even = next_even<0x10>(even, odd);
    put<Inverse>(w, 10, even);
    odd = next_odd(odd, even);
    put<Inverse>(w, 11, odd);
    even = next_even<0x20>(even, odd);
    put<Inverse>(w, 12, even);
    odd = next_odd(odd, even);
    put<Inverse>(w, 13, odd);
    even = next_even<0x40>(even, odd);
    put<Inverse>(w, 14, even);
}

// An opaque step that hides how v was computed, so the compiler cannot re-associate
// (p ^ k) ^ chain into (chain ^ p) ^ k and put a second XOR on the serial path.
KESTRINE_X86_INLINE __m128i off_chain(__m128i v) {
    __asm__("" : "+x"(v));
    return v;
}

// One block per register.
struct Xmm {
    using Register = __m128i;
    static constexpr std::size_t BLOCKS = 1;
    static constexpr std::size_t REGISTERS = 8;

    KESTRINE_X86_INLINE static Register load(const std::uint8_t* p) { return load_block(p); }
    KESTRINE_X86_INLINE static void store(std::uint8_t* p, Register v) { store_block(p, v); }
    KESTRINE_X86_INLINE static Register xor_(Register a, Register b) { return _mm_xor_si128(a, b); }
    KESTRINE_X86_INLINE static Register aesenc(Register x, Register k) { return _mm_aesenc_si128(x, k); }
    KESTRINE_X86_INLINE static Register aesenclast(Register x, Register k) { return _mm_aesenclast_si128(x, k); }
    KESTRINE_X86_INLINE static Register aesdec(Register x, Register k) { return _mm_aesdec_si128(x, k); }
    KESTRINE_X86_INLINE static Register aesdeclast(Register x, Register k) { return _mm_aesdeclast_si128(x, k); }
    KESTRINE_X86_INLINE static Register round_key(const std::uint32_t* w, std::size_t r) {
        return x86::round_key(w, r);
    }
    KESTRINE_X86_INLINE static __m128i low(Register v) { return v; }
    KESTRINE_X86_INLINE static Register reverse_blocks(Register v) {
        return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    }
    KESTRINE_X86_INLINE static Register counters(const Counter128& c) {
        return _mm_set_epi64x(static_cast<long long>(c.high), static_cast<long long>(c.low));
    }
    KESTRINE_X86_INLINE static Register counter_blocks(const Counter128& c) { return counter_block(c); }
    KESTRINE_X86_INLINE static Register block_numbers(std::size_t k) { return block_number(k); }
    KESTRINE_X86_INLINE static Register add_bytes(Register a, Register b) { return _mm_add_epi8(a, b); }
    KESTRINE_X86_INLINE static Register blocks_before(__m128i previous, const std::uint8_t*) { return previous; }
    // Zero idioms, which cost no execution unit.
    KESTRINE_X86_INLINE static void clear_registers() { clear_vector_registers(); }
};

using Kernels = Batches<Xmm>;

}  // namespace

KESTRINE_X86 void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out) {
    expand<false>(key.data(), out.w);
    Xmm::clear_registers();
}

KESTRINE_X86 void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out) {
    expand<true>(key.data(), out.w);
    Xmm::clear_registers();
}

// Single blocks take each round key straight from the schedule.
KESTRINE_X86 void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key) {
    __m128i x = _mm_xor_si128(load_block(input), round_key(key.w, 0));
    for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, round_key(key.w, r));
    store_block(output, _mm_aesenclast_si128(x, round_key(key.w, 14)));
    Xmm::clear_registers();
}

KESTRINE_X86 void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key) {
    __m128i x = _mm_xor_si128(load_block(input), round_key(key.w, 0));
    for (std::size_t r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, round_key(key.w, r));
    store_block(output, _mm_aesdeclast_si128(x, round_key(key.w, 14)));
    Xmm::clear_registers();
}

// The serial chains keep the dependent path to one XOR and fourteen AES instructions per
// block: the block's own XOR with round key 0 and the XOR after the cipher are computed off
// the chain, the latter folded into the last round key. The round keys come from the schedule
// for every block; their loads and shuffles run beside the chain, which leaves the units idle
// for most of its latency anyway, and no copy of them is made.
KESTRINE_X86 void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key, IgeChain iv) {
    __m128i cipher = load_block(iv.data()), plain = load_block(iv.data() + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint32_t* w = opaque(key.w);
        const __m128i next_plain = load_block(input + 16 * i);
        const __m128i last_key = _mm_xor_si128(round_key(w, 14), plain);
        __m128i x = off_chain(_mm_xor_si128(next_plain, round_key(w, 0)));
        x = _mm_xor_si128(x, cipher);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, round_key(w, r));
        cipher = _mm_aesenclast_si128(x, last_key);
        store_block(output + 16 * i, cipher);
        plain = next_plain;
    }
    store_block(iv.data(), cipher);
    store_block(iv.data() + 16, plain);
    Xmm::clear_registers();
}

KESTRINE_X86 void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256DecKey& key, IgeChain iv) {
    __m128i cipher = load_block(iv.data()), plain = load_block(iv.data() + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint32_t* w = opaque(key.w);
        const __m128i next_cipher = load_block(input + 16 * i);
        const __m128i last_key = _mm_xor_si128(round_key(w, 14), cipher);
        __m128i x = off_chain(_mm_xor_si128(next_cipher, round_key(w, 0)));
        x = _mm_xor_si128(x, plain);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, round_key(w, r));
        plain = _mm_aesdeclast_si128(x, last_key);
        store_block(output + 16 * i, plain);
        cipher = next_cipher;
    }
    store_block(iv.data(), cipher);
    store_block(iv.data() + 16, plain);
    Xmm::clear_registers();
}

KESTRINE_X86 void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key, CbcChain iv) {
    __m128i chain = load_block(iv.data());
    for (std::size_t i = 0; i < blocks; ++i) {
        const std::uint32_t* w = opaque(key.w);
        __m128i x = off_chain(_mm_xor_si128(load_block(input + 16 * i), round_key(w, 0)));
        x = _mm_xor_si128(x, chain);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, round_key(w, r));
        chain = _mm_aesenclast_si128(x, round_key(w, 14));
        store_block(output + 16 * i, chain);
    }
    store_block(iv.data(), chain);
    Xmm::clear_registers();
}

namespace {

constexpr Aes256Implementation AESNI{
    .name = "aesni",
    .hardware = true,
    .constant_time = true,
    .block = BLOCK_CIPHER,
    .ecb = Kernels::ECB,
    .ige = IGE,
    .cbc = {.encrypt = cbc_encrypt, .decrypt = Kernels::cbc_decrypt},
    .ctr = Kernels::CTR,
};

}  // namespace
}  // namespace kestrine::x86::aesni

#endif  // KESTRINE_X86_64

namespace kestrine {

const Aes256Implementation* find_x86_aesni(const ProcessorFeatures& features) {
#if defined(KESTRINE_X86_64)
    return features.x86_aesni ? &with_generic_kernels<x86::aesni::AESNI>() : nullptr;
#else
    (void)features;
    return nullptr;
#endif
}

}  // namespace kestrine
