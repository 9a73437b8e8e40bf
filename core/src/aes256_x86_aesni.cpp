// AES-256 with the x86-64 AES instructions on 128-bit registers.
//
// Every function that executes them carries its own target attribute: the library is built
// with plain flags and this code runs only where the switch has seen the CPUID bits. Helpers
// are always_inline with the same target, so none of them is ever called from plain code.
// No table lookups and no branches on key or data bytes; local copies of round keys and
// buffers of data or keystream are wiped before a kernel returns.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "aes256_x86.hpp"

#define KESTRINE_AESNI __attribute__((target("aes,sse4.1,ssse3")))
#define KESTRINE_AESNI_INLINE __attribute__((target("aes,sse4.1,ssse3"), always_inline)) inline

namespace kestrine::x86::aesni {
namespace {

constexpr std::size_t ROUND_KEYS = 15;
constexpr std::size_t WIDTH = 8;  // blocks in flight in the many-block kernels

KESTRINE_AESNI_INLINE __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KESTRINE_AESNI_INLINE void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Schedule words are native integers holding their bytes big-endian; the instructions want
// the bytes in block order, so each 32-bit lane is byte-reversed (an involution).
KESTRINE_AESNI_INLINE __m128i swap_words(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

KESTRINE_AESNI_INLINE __m128i round_key(const std::uint32_t* w, std::size_t round) {
    return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * round)));
}

KESTRINE_AESNI_INLINE void store_round_key(std::uint32_t* w, std::size_t round, __m128i key) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 4 * round), swap_words(key));
}

KESTRINE_AESNI_INLINE void load_round_keys(const std::uint32_t* w, __m128i* rk) {
    for (std::size_t r = 0; r < ROUND_KEYS; ++r) rk[r] = round_key(w, r);
}

// Lane i becomes the XOR of lanes 0..i: each new schedule word is the one eight words back
// XORed with the word before it.
KESTRINE_AESNI_INLINE __m128i prefix_xor(__m128i v) {
    v = _mm_xor_si128(v, _mm_slli_si128(v, 4));
    return _mm_xor_si128(v, _mm_slli_si128(v, 8));
}

// Round key 2k: RotWord(SubWord(last word of round key 2k-1)) ^ Rcon feeds the first word.
template <int Rcon>
KESTRINE_AESNI_INLINE __m128i next_even(__m128i two_back, __m128i previous) {
    const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, Rcon), 0xFF);
    return _mm_xor_si128(prefix_xor(two_back), t);
}

// Round key 2k+1: SubWord(last word of round key 2k), no rotation, no constant.
KESTRINE_AESNI_INLINE __m128i next_odd(__m128i two_back, __m128i previous) {
    const __m128i t = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(previous, 0), 0xAA);
    return _mm_xor_si128(prefix_xor(two_back), t);
}

KESTRINE_AESNI_INLINE void expand(const std::uint8_t* key, __m128i* rk) {
    rk[0] = load(key);
    rk[1] = load(key + 16);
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
KESTRINE_AESNI_INLINE __m128i off_chain(__m128i v) {
    __asm__("" : "+x"(v));
    return v;
}

// Rounds 1..13 and the last round over WIDTH blocks already XORed with round key 0.
KESTRINE_AESNI_INLINE void encrypt_rounds(const __m128i* rk, __m128i* x, __m128i last) {
    for (std::size_t r = 1; r < 14; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_aesenc_si128(x[j], rk[r]);
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_aesenclast_si128(x[j], last);
}

KESTRINE_AESNI_INLINE void decrypt_rounds(const __m128i* rk, __m128i* x) {
    for (std::size_t r = 1; r < 14; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_aesdec_si128(x[j], rk[r]);
    }
}

struct EcbEncrypt {
    const __m128i* rk;

    KESTRINE_AESNI_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        __m128i x[WIDTH];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_xor_si128(load(in + 16 * j), rk[0]);
        encrypt_rounds(rk, x, rk[14]);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) store(out + 16 * j, x[j]);
    }
};

struct EcbDecrypt {
    const __m128i* rk;

    KESTRINE_AESNI_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        __m128i x[WIDTH];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_xor_si128(load(in + 16 * j), rk[0]);
        decrypt_rounds(rk, x);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) store(out + 16 * j, _mm_aesdeclast_si128(x[j], rk[14]));
    }
};

struct CbcDecrypt {
    const __m128i* rk;
    __m128i previous;  // the ciphertext block before this batch

    KESTRINE_AESNI_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        __m128i x[WIDTH];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_xor_si128(load(in + 16 * j), rk[0]);
        decrypt_rounds(rk, x);
        // The XOR with the ciphertext before is folded into the last round key.
        x[0] = _mm_aesdeclast_si128(x[0], _mm_xor_si128(rk[14], previous));
#pragma GCC unroll 8
        for (std::size_t j = 1; j < WIDTH; ++j)
            x[j] = _mm_aesdeclast_si128(x[j], _mm_xor_si128(rk[14], load(in + 16 * (j - 1))));
        previous = load(in + 16 * (WIDTH - 1));
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) store(out + 16 * j, x[j]);
    }
};

struct CtrXor {
    const __m128i* rk;
    Counter128 next;  // the first counter block of the next batch

    KESTRINE_AESNI_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        const __m128i to_big_endian = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        __m128i x[WIDTH];
        if (next.low <= UINT64_MAX - (WIDTH - 1)) {
            // No carry out of the low half within the batch: plain 64-bit lane additions.
            // (The branch looks only at the counter, which is not secret.)
            const __m128i base = _mm_set_epi64x(static_cast<long long>(next.high), static_cast<long long>(next.low));
#pragma GCC unroll 8
            for (std::size_t j = 0; j < WIDTH; ++j)
                x[j] = _mm_add_epi64(base, _mm_set_epi64x(0, static_cast<long long>(j)));
        } else {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < WIDTH; ++j) {
                const Counter128 c = next.plus(j);
                x[j] = _mm_set_epi64x(static_cast<long long>(c.high), static_cast<long long>(c.low));
            }
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) x[j] = _mm_xor_si128(_mm_shuffle_epi8(x[j], to_big_endian), rk[0]);
        encrypt_rounds(rk, x, rk[14]);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < WIDTH; ++j) store(out + 16 * j, _mm_xor_si128(x[j], load(in + 16 * j)));
        next.add(WIDTH);
    }
};

// Every whole batch in place, then the last blocks through a zero-padded copy, so that one
// batch routine serves every count without reading or writing past the caller's buffers.
template <class Batch>
KESTRINE_AESNI_INLINE void run_batches(Batch& batch, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    std::size_t i = 0;
    for (; i + WIDTH <= blocks; i += WIDTH) batch(in + 16 * i, out + 16 * i);
    if (const std::size_t rest = blocks - i) {
        alignas(16) std::uint8_t buffer[16 * WIDTH] = {};
        std::memcpy(buffer, in + 16 * i, 16 * rest);
        batch(buffer, buffer);
        std::memcpy(out + 16 * i, buffer, 16 * rest);
        wipe_bytes(buffer, sizeof buffer);
    }
}

KESTRINE_AESNI void encrypt_blocks(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                   const Aes256EncKey& key) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    EcbEncrypt batch{rk};
    run_batches(batch, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_AESNI void decrypt_blocks(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                   const Aes256DecKey& key) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    EcbDecrypt batch{rk};
    run_batches(batch, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_AESNI void cbc_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                const Aes256DecKey& key, std::uint8_t* iv) {
    if (blocks == 0) return;
    const __m128i last_cipher = load(input + 16 * (blocks - 1));
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    CbcDecrypt batch{rk, load(iv)};
    run_batches(batch, input, output, blocks);
    store(iv, last_cipher);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_AESNI void ctr_xor(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                            const Aes256EncKey& key, std::uint8_t* counter) {
    Counter128 next = Counter128::load(std::span<const std::uint8_t, 16>(counter, 16));
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    CtrXor batch{rk, next};
    run_batches(batch, input, output, blocks);
    // The batches overshoot by the padding of the last one; the result is start + blocks.
    next.add(blocks);
    next.store(std::span<std::uint8_t, 16>(counter, 16));
    wipe_bytes(rk, sizeof rk);
}

}  // namespace

KESTRINE_AESNI void expand_enc_key(const std::uint8_t* key, Aes256EncKey& out) {
    __m128i rk[ROUND_KEYS];
    expand(key, rk);
    for (std::size_t r = 0; r < ROUND_KEYS; ++r) store_round_key(out.w, r, rk[r]);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_AESNI void expand_dec_key(const std::uint8_t* key, Aes256DecKey& out) {
    __m128i rk[ROUND_KEYS];
    expand(key, rk);
    // Equivalent inverse cipher: reversed order, InvMixColumns on the inner round keys.
    store_round_key(out.w, 0, rk[14]);
    for (std::size_t r = 1; r < 14; ++r) store_round_key(out.w, r, _mm_aesimc_si128(rk[14 - r]));
    store_round_key(out.w, 14, rk[0]);
    wipe_bytes(rk, sizeof rk);
}

// Single blocks take each round key straight from the schedule: no local copy to wipe.
KESTRINE_AESNI void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key) {
    __m128i x = _mm_xor_si128(load(input), round_key(key.w, 0));
    for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, round_key(key.w, r));
    store(output, _mm_aesenclast_si128(x, round_key(key.w, 14)));
}

KESTRINE_AESNI void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key) {
    __m128i x = _mm_xor_si128(load(input), round_key(key.w, 0));
    for (std::size_t r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, round_key(key.w, r));
    store(output, _mm_aesdeclast_si128(x, round_key(key.w, 14)));
}

// The serial chains keep the dependent path to one XOR and fourteen AES instructions per
// block: the block's own XOR with round key 0 and the XOR after the cipher are computed off
// the chain, the latter folded into the last round key.
KESTRINE_AESNI void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                const Aes256EncKey& key, std::uint8_t* iv) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    __m128i cipher = load(iv), plain = load(iv + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const __m128i next_plain = load(input + 16 * i);
        const __m128i last_key = _mm_xor_si128(rk[14], plain);
        __m128i x = off_chain(_mm_xor_si128(next_plain, rk[0]));
        x = _mm_xor_si128(x, cipher);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, rk[r]);
        cipher = _mm_aesenclast_si128(x, last_key);
        store(output + 16 * i, cipher);
        plain = next_plain;
    }
    store(iv, cipher);
    store(iv + 16, plain);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_AESNI void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                const Aes256DecKey& key, std::uint8_t* iv) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    __m128i cipher = load(iv), plain = load(iv + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const __m128i next_cipher = load(input + 16 * i);
        const __m128i last_key = _mm_xor_si128(rk[14], cipher);
        __m128i x = off_chain(_mm_xor_si128(next_cipher, rk[0]));
        x = _mm_xor_si128(x, plain);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesdec_si128(x, rk[r]);
        plain = _mm_aesdeclast_si128(x, last_key);
        store(output + 16 * i, plain);
        cipher = next_cipher;
    }
    store(iv, cipher);
    store(iv + 16, plain);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_AESNI void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                const Aes256EncKey& key, std::uint8_t* iv) {
    __m128i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    __m128i chain = load(iv);
    for (std::size_t i = 0; i < blocks; ++i) {
        __m128i x = off_chain(_mm_xor_si128(load(input + 16 * i), rk[0]));
        x = _mm_xor_si128(x, chain);
        for (std::size_t r = 1; r < 14; ++r) x = _mm_aesenc_si128(x, rk[r]);
        chain = _mm_aesenclast_si128(x, rk[14]);
        store(output + 16 * i, chain);
    }
    store(iv, chain);
    wipe_bytes(rk, sizeof rk);
}

}  // namespace kestrine::x86::aesni

namespace kestrine::x86 {

const Aes256Implementation& aesni_implementation() {
    using namespace aesni;
    static constexpr Aes256Implementation implementation{
        "aesni",        true,        expand_enc_key, expand_dec_key, encrypt_block, decrypt_block, encrypt_blocks,
        decrypt_blocks, ige_encrypt, ige_decrypt,    cbc_encrypt,    cbc_decrypt,   ctr_xor,
    };
    return implementation;
}

}  // namespace kestrine::x86

#endif  // __x86_64__
