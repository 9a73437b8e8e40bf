// AES-256 with the x86-64 AES instructions on 128-bit registers: key expansion, single
// blocks and the serial chains here, the many-block kernels from aes256_x86_batches.hpp at a
// width of one block per register, eight registers in flight.
#if defined(__x86_64__)
#define KESTRINE_X86_TARGET "aes,sse4.1,ssse3"
#endif

#include "aes256_generic.hpp"
#include "aes256_x86.hpp"
#include "aes256_x86_batches.hpp"
#include "processor_features.hpp"

#if defined(__x86_64__)

namespace kestrine::x86::aesni {
namespace {

KESTRINE_X86_INLINE void store_round_key(std::uint32_t* w, std::size_t round, __m128i key) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 4 * round), swap_words(key));
}

KESTRINE_X86_INLINE void load_round_keys(const std::uint32_t* w, __m128i* rk) {
    for (std::size_t r = 0; r < ROUND_KEYS; ++r) rk[r] = round_key(w, r);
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

KESTRINE_X86_INLINE void expand(const std::uint8_t* key, __m128i* rk) {
    rk[0] = load_block(key);
    rk[1] = load_block(key + 16);
    rk[2] = next_even<0x01>(rk[0], rk[1]);
    rk[3] = next_odd(rk[1], rk[2]);
    rk[4] = next_even<0x02>(rk[2], rk[3]);
    rk[5] = next_odd(rk[3], rk[4]);
    rk[6] = next_even<0x04>(rk[4], rk[5]);
    rk[7] = next_odd(rk[5], rk[6]);
    rk[8] = next_even<0x08>(rk[6], rk[7]);
    rk[9] = next_odd(rk[7], rk[8]);
    rk[10] = next_even<0x10>(rk[8], rk[9]);
    rk[11] = next_odd(rk[9], rk[10]);
    rk[12] = next_even<0x20>(rk[10], rk[11]);
    rk[13] = next_odd(rk[11], rk[12]);
    rk[14] = next_even<0x40>(rk[12], rk[13]);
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
    KESTRINE_X86_INLINE static Register broadcast(__m128i v) { return v; }
    KESTRINE_X86_INLINE static Register aesenc(Register x, Register k) { return _mm_aesenc_si128(x, k); }
    KESTRINE_X86_INLINE static Register aesenclast(Register x, Register k) { return _mm_aesenclast_si128(x, k); }
    KESTRINE_X86_INLINE static Register aesdec(Register x, Register k) { return _mm_aesdec_si128(x, k); }
    KESTRINE_X86_INLINE static Register aesdeclast(Register x, Register k) { return _mm_aesdeclast_si128(x, k); }
    KESTRINE_X86_INLINE static Register reverse_blocks(Register v) {
        return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
    }
    KESTRINE_X86_INLINE static Register counters(const Counter128& c) {
        return _mm_set_epi64x(static_cast<long long>(c.high), static_cast<long long>(c.low));
    }
    KESTRINE_X86_INLINE static Register add_to_lows(Register v, std::uint64_t k) {
        return _mm_add_epi64(v, _mm_set_epi64x(0, static_cast<long long>(k)));
    }
    KESTRINE_X86_INLINE static Register blocks_before(__m128i previous, const std::uint8_t*) { return previous; }
};

using Kernels = Batches<Xmm>;

}  // namespace

KESTRINE_X86 void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out) {
    __m128i rk[ROUND_KEYS];
    expand(key.data(), rk);
    for (std::size_t r = 0; r < ROUND_KEYS; ++r) store_round_key(out.w, r, rk[r]);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_X86 void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out) {
    __m128i rk[ROUND_KEYS];
    expand(key.data(), rk);
    // Equivalent inverse cipher: reversed order, InvMixColumns on the inner round keys.
    store_round_key(out.w, 0, rk[14]);
    for (std::size_t r = 1; r < 14; ++r) store_round_key(out.w, r, _mm_aesimc_si128(rk[14 - r]));
    store_round_key(out.w, 14, rk[0]);
    wipe_bytes(rk, sizeof rk);
}

// Single blocks take each round key straight from the schedule: no local copy to wipe.
KESTRINE_X86 void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key) {
    __m128i x = _mm_xor_si128(load_block(input), round_key(key.w, 0));
    for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, round_key(key.w, r));
    store_block(output, _mm_aesenclast_si128(x, round_key(key.w, 14)));
}

KESTRINE_X86 void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key) {
    __m128i x = _mm_xor_si128(load_block(input), round_key(key.w, 0));
    for (std::size_t r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, round_key(key.w, r));
    store_block(output, _mm_aesdeclast_si128(x, round_key(key.w, 14)));
}

// The serial chains keep the dependent path to one XOR and fourteen AES instructions per
// block: the block's own XOR with round key 0 and the XOR after the cipher are computed off
// the chain, the latter folded into the last round key.
KESTRINE_X86 void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key, IgeChain iv) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    __m128i cipher = load_block(iv.data()), plain = load_block(iv.data() + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const __m128i next_plain = load_block(input + 16 * i);
        const __m128i last_key = _mm_xor_si128(rk[14], plain);
        __m128i x = off_chain(_mm_xor_si128(next_plain, rk[0]));
        x = _mm_xor_si128(x, cipher);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, rk[r]);
        cipher = _mm_aesenclast_si128(x, last_key);
        store_block(output + 16 * i, cipher);
        plain = next_plain;
    }
    store_block(iv.data(), cipher);
    store_block(iv.data() + 16, plain);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_X86 void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256DecKey& key, IgeChain iv) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    __m128i cipher = load_block(iv.data()), plain = load_block(iv.data() + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const __m128i next_cipher = load_block(input + 16 * i);
        const __m128i last_key = _mm_xor_si128(rk[14], cipher);
        __m128i x = off_chain(_mm_xor_si128(next_cipher, rk[0]));
        x = _mm_xor_si128(x, plain);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, rk[r]);
        plain = _mm_aesdeclast_si128(x, last_key);
        store_block(output + 16 * i, plain);
        cipher = next_cipher;
    }
    store_block(iv.data(), cipher);
    store_block(iv.data() + 16, plain);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_X86 void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key, CbcChain iv) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    __m128i chain = load_block(iv.data());
    for (std::size_t i = 0; i < blocks; ++i) {
        __m128i x = off_chain(_mm_xor_si128(load_block(input + 16 * i), rk[0]));
        x = _mm_xor_si128(x, chain);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, rk[r]);
        chain = _mm_aesenclast_si128(x, rk[14]);
        store_block(output + 16 * i, chain);
    }
    store_block(iv.data(), chain);
    wipe_bytes(rk, sizeof rk);
}

namespace {

constexpr Aes256Implementation AESNI{
    .name = "aesni",
    .hardware = true,
    .block = BLOCK_CIPHER,
    .ecb = Kernels::ECB,
    .ige = IGE,
    .cbc = {.encrypt = cbc_encrypt, .decrypt = Kernels::cbc_decrypt},
    .ctr = Kernels::CTR,
};

}  // namespace
}  // namespace kestrine::x86::aesni

#endif  // __x86_64__

namespace kestrine {

const Aes256Implementation* find_x86_aesni(const ProcessorFeatures& features) {
#if defined(__x86_64__)
    return features.x86_aesni ? &with_generic_kernels<x86::aesni::AESNI>() : nullptr;
#else
    (void)features;
    return nullptr;
#endif
}

}  // namespace kestrine
