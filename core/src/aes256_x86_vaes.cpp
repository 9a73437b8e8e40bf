// AES-256 with VAES on 256-bit registers: two blocks per register, eight registers in
// flight. Only the kernels over many independent blocks gain from the width; key expansion,
// single blocks and the serial chains (IGE, CBC encryption) are the AES-NI functions.
//
// As in the AES-NI file: per-function target attributes, always_inline helpers with the same
// target, no table lookups, no branches on key or data, local key copies and buffers wiped.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "aes256_x86.hpp"

#define KESTRINE_VAES __attribute__((target("vaes,avx2,aes,sse4.1,ssse3")))
#define KESTRINE_VAES_INLINE __attribute__((target("vaes,avx2,aes,sse4.1,ssse3"), always_inline)) inline

namespace kestrine::x86::vaes {
namespace {

constexpr std::size_t ROUND_KEYS = 15;
constexpr std::size_t REGISTERS = 8;          // 256-bit registers in flight
constexpr std::size_t WIDTH = 2 * REGISTERS;  // blocks per batch

KESTRINE_VAES_INLINE __m256i load2(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

KESTRINE_VAES_INLINE void store2(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

KESTRINE_VAES_INLINE __m128i load1(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Round key r in block byte order (each big-endian schedule word byte-reversed), in both lanes.
KESTRINE_VAES_INLINE void load_round_keys(const std::uint32_t* w, __m256i* rk) {
    const __m128i swap_words = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    for (std::size_t r = 0; r < ROUND_KEYS; ++r)
        rk[r] = _mm256_broadcastsi128_si256(
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r)), swap_words));
}

KESTRINE_VAES_INLINE void encrypt_rounds(const __m256i* rk, __m256i* x) {
    for (std::size_t r = 1; r < 14; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) x[j] = _mm256_aesenc_epi128(x[j], rk[r]);
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < REGISTERS; ++j) x[j] = _mm256_aesenclast_epi128(x[j], rk[14]);
}

KESTRINE_VAES_INLINE void decrypt_rounds(const __m256i* rk, __m256i* x) {
    for (std::size_t r = 1; r < 14; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) x[j] = _mm256_aesdec_epi128(x[j], rk[r]);
    }
}

struct EcbEncrypt {
    const __m256i* rk;

    KESTRINE_VAES_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        __m256i x[REGISTERS];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) x[j] = _mm256_xor_si256(load2(in + 32 * j), rk[0]);
        encrypt_rounds(rk, x);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) store2(out + 32 * j, x[j]);
    }
};

struct EcbDecrypt {
    const __m256i* rk;

    KESTRINE_VAES_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        __m256i x[REGISTERS];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) x[j] = _mm256_xor_si256(load2(in + 32 * j), rk[0]);
        decrypt_rounds(rk, x);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) store2(out + 32 * j, _mm256_aesdeclast_epi128(x[j], rk[14]));
    }
};

struct CbcDecrypt {
    const __m256i* rk;
    __m128i previous;  // the ciphertext block before this batch

    KESTRINE_VAES_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        __m256i x[REGISTERS];
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) x[j] = _mm256_xor_si256(load2(in + 32 * j), rk[0]);
        decrypt_rounds(rk, x);
        // Blocks 2j and 2j+1 XOR with ciphertext blocks 2j-1 and 2j: one unaligned load,
        // except for the first pair, whose low half is the block before the batch. The XOR
        // is folded into the last round key; everything is read before anything is written.
        const __m256i first = _mm256_inserti128_si256(_mm256_castsi128_si256(previous), load1(in), 1);
        x[0] = _mm256_aesdeclast_epi128(x[0], _mm256_xor_si256(rk[14], first));
#pragma GCC unroll 8
        for (std::size_t j = 1; j < REGISTERS; ++j)
            x[j] = _mm256_aesdeclast_epi128(x[j], _mm256_xor_si256(rk[14], load2(in + 32 * j - 16)));
        previous = load1(in + 16 * (WIDTH - 1));
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) store2(out + 32 * j, x[j]);
    }
};

struct CtrXor {
    const __m256i* rk;
    Counter128 next;  // the first counter block of the next batch

    KESTRINE_VAES_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
        const __m256i to_big_endian = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13,
                                                       12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
        __m256i x[REGISTERS];
        if (next.low <= UINT64_MAX - (WIDTH - 1)) {
            // No carry out of the low half within the batch: plain 64-bit lane additions.
            // (The branch looks only at the counter, which is not secret.)
            // 64-bit lanes, lowest first: (low, high) of block 2j, then of block 2j+1.
            const __m256i base =
                _mm256_add_epi64(_mm256_broadcastsi128_si256(_mm_set_epi64x(static_cast<long long>(next.high),
                                                                            static_cast<long long>(next.low))),
                                 _mm256_set_epi64x(0, 1, 0, 0));
#pragma GCC unroll 8
            for (std::size_t j = 0; j < REGISTERS; ++j) {
                const auto step = static_cast<long long>(2 * j);
                x[j] = _mm256_add_epi64(base, _mm256_set_epi64x(0, step, 0, step));
            }
        } else {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < REGISTERS; ++j) {
                const Counter128 c0 = next.plus(2 * j), c1 = next.plus(2 * j + 1);
                x[j] = _mm256_set_epi64x(static_cast<long long>(c1.high), static_cast<long long>(c1.low),
                                         static_cast<long long>(c0.high), static_cast<long long>(c0.low));
            }
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j)
            x[j] = _mm256_xor_si256(_mm256_shuffle_epi8(x[j], to_big_endian), rk[0]);
        encrypt_rounds(rk, x);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < REGISTERS; ++j) store2(out + 32 * j, _mm256_xor_si256(x[j], load2(in + 32 * j)));
        next.add(WIDTH);
    }
};

// Every whole batch in place, then the last blocks through a zero-padded copy, so that one
// batch routine serves every count without reading or writing past the caller's buffers.
template <class Batch>
KESTRINE_VAES_INLINE void run_batches(Batch& batch, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    std::size_t i = 0;
    for (; i + WIDTH <= blocks; i += WIDTH) batch(in + 16 * i, out + 16 * i);
    if (const std::size_t rest = blocks - i) {
        alignas(32) std::uint8_t buffer[16 * WIDTH] = {};
        std::memcpy(buffer, in + 16 * i, 16 * rest);
        batch(buffer, buffer);
        std::memcpy(out + 16 * i, buffer, 16 * rest);
        wipe_bytes(buffer, sizeof buffer);
    }
}

KESTRINE_VAES void encrypt_blocks(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                  const Aes256EncKey& key) {
    __m256i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    EcbEncrypt batch{rk};
    run_batches(batch, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_VAES void decrypt_blocks(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                  const Aes256DecKey& key) {
    __m256i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    EcbDecrypt batch{rk};
    run_batches(batch, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_VAES void cbc_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                               const Aes256DecKey& key, std::uint8_t* iv) {
    if (blocks == 0) return;
    const __m128i last_cipher = load1(input + 16 * (blocks - 1));
    __m256i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    CbcDecrypt batch{rk, load1(iv)};
    run_batches(batch, input, output, blocks);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), last_cipher);
    wipe_bytes(rk, sizeof rk);
}

KESTRINE_VAES void ctr_xor(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                           std::uint8_t* counter) {
    Counter128 next = Counter128::load(std::span<const std::uint8_t, 16>(counter, 16));
    __m256i rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    CtrXor batch{rk, next};
    run_batches(batch, input, output, blocks);
    // The batches overshoot by the padding of the last one; the result is start + blocks.
    next.add(blocks);
    next.store(std::span<std::uint8_t, 16>(counter, 16));
    wipe_bytes(rk, sizeof rk);
}

}  // namespace
}  // namespace kestrine::x86::vaes

namespace kestrine::x86 {

const Aes256Implementation& vaes_implementation() {
    static constexpr Aes256Implementation implementation{
        "vaes",
        true,
        aesni::expand_enc_key,
        aesni::expand_dec_key,
        aesni::encrypt_block,
        aesni::decrypt_block,
        vaes::encrypt_blocks,
        vaes::decrypt_blocks,
        aesni::ige_encrypt,
        aesni::ige_decrypt,
        aesni::cbc_encrypt,
        vaes::cbc_decrypt,
        vaes::ctr_xor,
    };
    return implementation;
}

}  // namespace kestrine::x86

#endif  // __x86_64__
