// AES-256 with the ARMv8 Cryptography Extensions (AESE, AESD, AESMC, AESIMC) on 128-bit NEON
// registers: key expansion, single blocks, the serial chains at the latency of one AES round
// per instruction pair, and eight blocks in flight for ECB, CTR and CBC decryption.
//
// Every function here carries the AES instructions as a target attribute, so the library is
// built for plain ARMv8-A and this code runs only where the switch has seen the operating
// system report them. Helpers are always_inline with the same target, so none of them is ever
// called from plain code.
//
// No table lookups and no branches on key or data bytes; local copies of round keys are wiped,
// and the vector registers cleared, before a function returns.
#include "aes256_generic.hpp"
#include "processor_features.hpp"

#if defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN)
#define KESTRINE_ARMV8_AES
#endif

#if defined(KESTRINE_ARMV8_AES)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

// GCC spells the target as an extension (its <arm_neon.h> puts the AES intrinsics under
// "+crypto"), clang as a feature name.
#if defined(__clang__)
#define KESTRINE_ARM __attribute__((target("aes")))
#else
#define KESTRINE_ARM __attribute__((target("+crypto")))
#endif
#define KESTRINE_ARM_INLINE KESTRINE_ARM __attribute__((always_inline)) inline

namespace kestrine::armv8 {
namespace {

constexpr std::size_t ROUND_KEYS = 15;

// Clang before 16 declares the AES intrinsics of <arm_neon.h> only for builds that enable the
// instructions everywhere; its builtins, which the header wraps, serve a function that enables
// them itself.
#if defined(__clang__) && __clang_major__ < 16 && !defined(__ARM_FEATURE_AES)
KESTRINE_ARM_INLINE uint8x16_t aese(uint8x16_t data, uint8x16_t key) {
    return vreinterpretq_u8_s8(__builtin_neon_vaeseq_v(vreinterpretq_s8_u8(data), vreinterpretq_s8_u8(key), 48));
}
KESTRINE_ARM_INLINE uint8x16_t aesd(uint8x16_t data, uint8x16_t key) {
    return vreinterpretq_u8_s8(__builtin_neon_vaesdq_v(vreinterpretq_s8_u8(data), vreinterpretq_s8_u8(key), 48));
}
KESTRINE_ARM_INLINE uint8x16_t aesmc(uint8x16_t data) {
    return vreinterpretq_u8_s8(__builtin_neon_vaesmcq_v(vreinterpretq_s8_u8(data), 48));
}
KESTRINE_ARM_INLINE uint8x16_t aesimc(uint8x16_t data) {
    return vreinterpretq_u8_s8(__builtin_neon_vaesimcq_v(vreinterpretq_s8_u8(data), 48));
}
#else
KESTRINE_ARM_INLINE uint8x16_t aese(uint8x16_t data, uint8x16_t key) { return vaeseq_u8(data, key); }
KESTRINE_ARM_INLINE uint8x16_t aesd(uint8x16_t data, uint8x16_t key) { return vaesdq_u8(data, key); }
KESTRINE_ARM_INLINE uint8x16_t aesmc(uint8x16_t data) { return vaesmcq_u8(data); }
KESTRINE_ARM_INLINE uint8x16_t aesimc(uint8x16_t data) { return vaesimcq_u8(data); }
#endif

// AESE and AESD add their round key before the substitution, so a full encryption round is
// AESE then AESMC with the round key of the round before; the last round key is a plain XOR.
KESTRINE_ARM_INLINE uint8x16_t encrypt_round(uint8x16_t x, uint8x16_t key) { return aesmc(aese(x, key)); }
KESTRINE_ARM_INLINE uint8x16_t decrypt_round(uint8x16_t x, uint8x16_t key) { return aesimc(aesd(x, key)); }

KESTRINE_ARM_INLINE uint8x16_t load_block(const std::uint8_t* p) { return vld1q_u8(p); }
KESTRINE_ARM_INLINE void store_block(std::uint8_t* p, uint8x16_t v) { vst1q_u8(p, v); }

// Schedule words are native integers holding their bytes big-endian; the instructions want
// the bytes in block order, so each 32-bit lane is byte-reversed (an involution).
KESTRINE_ARM_INLINE uint8x16_t round_key(const std::uint32_t* w, std::size_t round) {
    return vrev32q_u8(vreinterpretq_u8_u32(vld1q_u32(w + 4 * round)));
}

KESTRINE_ARM_INLINE void store_round_key(std::uint32_t* w, std::size_t round, uint8x16_t key) {
    vst1q_u32(w + 4 * round, vreinterpretq_u32_u8(vrev32q_u8(key)));
}

KESTRINE_ARM_INLINE void load_round_keys(const std::uint32_t* w, uint8x16_t* rk) {
    for (std::size_t r = 0; r < ROUND_KEYS; ++r) rk[r] = round_key(w, r);
}

// SubWord through AESE with a zero round key: with the word in all four columns every row
// holds one byte value, so ShiftRows moves nothing and only the S-box acts.
KESTRINE_ARM_INLINE std::uint32_t sub_word(std::uint32_t word) {
    const uint8x16_t substituted = aese(vreinterpretq_u8_u32(vdupq_n_u32(word)), vdupq_n_u8(0));
    return vgetq_lane_u32(vreinterpretq_u32_u8(substituted), 0);
}

// FIPS-197 KeyExpansion for Nk = 8, straight into the schedule's words.
KESTRINE_ARM_INLINE void expand(const std::uint8_t* key, std::uint32_t* w) {
    for (std::size_t i = 0; i < 8; ++i)
        w[i] = (std::uint32_t{key[4 * i]} << 24) | (std::uint32_t{key[4 * i + 1]} << 16) |
               (std::uint32_t{key[4 * i + 2]} << 8) | std::uint32_t{key[4 * i + 3]};
    std::uint32_t rcon = 0x01;
    for (std::size_t i = 8; i < AES256_SCHEDULE_WORDS; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % 8 == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon <<= 1;  // 0x40 at most for AES-256: no reduction needed
        } else if (i % 8 == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - 8] ^ t;
    }
}

// Rounds 0..13 of encryption and the XOR with round key 14, over N blocks in flight.
template <std::size_t N>
KESTRINE_ARM_INLINE void encrypt_blocks(const uint8x16_t* rk, uint8x16_t (&x)[N]) {
    for (std::size_t r = 0; r < 13; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < N; ++j) x[j] = encrypt_round(x[j], rk[r]);
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) x[j] = veorq_u8(aese(x[j], rk[13]), rk[14]);
}

// Rounds 0..13 of decryption; the caller XORs round key 14 with what it needs.
template <std::size_t N>
KESTRINE_ARM_INLINE void decrypt_blocks(const uint8x16_t* rk, uint8x16_t (&x)[N]) {
    for (std::size_t r = 0; r < 13; ++r) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < N; ++j) x[j] = decrypt_round(x[j], rk[r]);
    }
#pragma GCC unroll 8
    for (std::size_t j = 0; j < N; ++j) x[j] = aesd(x[j], rk[13]);
}

struct EcbEncrypt {
    const uint8x16_t* rk;

    template <std::size_t N>
    KESTRINE_ARM_INLINE void run(const std::uint8_t* in, std::uint8_t* out) {
        uint8x16_t x[N];
        for (std::size_t j = 0; j < N; ++j) x[j] = load_block(in + 16 * j);
        encrypt_blocks(rk, x);
        for (std::size_t j = 0; j < N; ++j) store_block(out + 16 * j, x[j]);
    }
};

struct EcbDecrypt {
    const uint8x16_t* rk;

    template <std::size_t N>
    KESTRINE_ARM_INLINE void run(const std::uint8_t* in, std::uint8_t* out) {
        uint8x16_t x[N];
        for (std::size_t j = 0; j < N; ++j) x[j] = load_block(in + 16 * j);
        decrypt_blocks(rk, x);
        for (std::size_t j = 0; j < N; ++j) store_block(out + 16 * j, veorq_u8(x[j], rk[14]));
    }
};

struct CbcDecrypt {
    const uint8x16_t* rk;
    uint8x16_t previous;  // the ciphertext block before this batch

    // Everything is read before anything is written, so the output may be the input.
    template <std::size_t N>
    KESTRINE_ARM_INLINE void run(const std::uint8_t* in, std::uint8_t* out) {
        uint8x16_t x[N];
        for (std::size_t j = 0; j < N; ++j) x[j] = load_block(in + 16 * j);
        decrypt_blocks(rk, x);
        x[0] = veorq_u8(x[0], veorq_u8(rk[14], previous));
        for (std::size_t j = 1; j < N; ++j) x[j] = veorq_u8(x[j], veorq_u8(rk[14], load_block(in + 16 * (j - 1))));
        previous = load_block(in + 16 * (N - 1));
        for (std::size_t j = 0; j < N; ++j) store_block(out + 16 * j, x[j]);
    }
};

struct Ctr {
    const uint8x16_t* rk;
    Counter128& next;  // the counter block of the next batch's first block

    template <std::size_t N>
    KESTRINE_ARM_INLINE void run(const std::uint8_t* in, std::uint8_t* out) {
        uint8x16_t x[N];
        for (std::size_t j = 0; j < N; ++j) {
            // The 128-bit number as two native halves, high first; each half's bytes reversed
            // give the big-endian counter block.
            const Counter128 c = next.plus(j);
            x[j] = vrev64q_u8(vreinterpretq_u8_u64(vcombine_u64(vcreate_u64(c.high), vcreate_u64(c.low))));
        }
        encrypt_blocks(rk, x);
        for (std::size_t j = 0; j < N; ++j) store_block(out + 16 * j, veorq_u8(x[j], load_block(in + 16 * j)));
        next.add(N);
    }
};

// Eight blocks at a time, then what is left as four, two and one: no block is computed twice
// and nothing is read or written past the caller's buffers.
template <class Batch>
KESTRINE_ARM_INLINE void in_batches(Batch batch, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
    std::size_t i = 0;
    for (; i + 8 <= blocks; i += 8) batch.template run<8>(in + 16 * i, out + 16 * i);
    if (blocks - i >= 4) {
        batch.template run<4>(in + 16 * i, out + 16 * i);
        i += 4;
    }
    if (blocks - i >= 2) {
        batch.template run<2>(in + 16 * i, out + 16 * i);
        i += 2;
    }
    if (blocks - i == 1) batch.template run<1>(in + 16 * i, out + 16 * i);
}

// An opaque step that hides how v was computed, so the compiler cannot re-associate
// (x ^ k) ^ chain into two XORs on the serial path.
KESTRINE_ARM_INLINE uint8x16_t off_chain(uint8x16_t v) {
    __asm__("" : "+w"(v));
    return v;
}

// Single blocks take each round key straight from the schedule: no local copy to wipe.
KESTRINE_ARM void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key) {
    uint8x16_t x = load_block(input);
    for (std::size_t r = 0; r < 13; ++r) x = encrypt_round(x, round_key(key.w, r));
    store_block(output, veorq_u8(aese(x, round_key(key.w, 13)), round_key(key.w, 14)));
    clear_vector_registers();
}

KESTRINE_ARM void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key) {
    uint8x16_t x = load_block(input);
    for (std::size_t r = 0; r < 13; ++r) x = decrypt_round(x, round_key(key.w, r));
    store_block(output, veorq_u8(aesd(x, round_key(key.w, 13)), round_key(key.w, 14)));
    clear_vector_registers();
}

KESTRINE_ARM void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out) {
    expand(key.data(), out.w);
    clear_vector_registers();
}

// The equivalent inverse cipher: round keys in reverse order, InvMixColumns on 1 to 13, all in
// place in the output.
KESTRINE_ARM void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out) {
    std::uint32_t* w = out.w;
    expand(key.data(), w);
    for (std::size_t r = 0; r < 7; ++r)
        for (std::size_t j = 0; j < 4; ++j) {
            const std::uint32_t t = w[4 * r + j];
            w[4 * r + j] = w[4 * (14 - r) + j];
            w[4 * (14 - r) + j] = t;
        }
    for (std::size_t r = 1; r < 14; ++r) store_round_key(w, r, aesimc(round_key(w, r)));
    clear_vector_registers();
}

KESTRINE_ARM void ecb_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key) {
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    in_batches(EcbEncrypt{rk}, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

KESTRINE_ARM void ecb_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256DecKey& key) {
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    in_batches(EcbDecrypt{rk}, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

KESTRINE_ARM void cbc_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256DecKey& key, CbcChain iv) {
    if (blocks == 0) return;  // nothing loaded
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    const uint8x16_t last_cipher = load_block(input + 16 * (blocks - 1));
    in_batches(CbcDecrypt{rk, load_block(iv.data())}, input, output, blocks);
    store_block(iv.data(), last_cipher);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

KESTRINE_ARM void ctr_apply(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                            const Aes256EncKey& key, Counter128& counter) {
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    in_batches(Ctr{rk, counter}, input, output, blocks);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

// The serial chains keep the dependent path to the AES instructions and one XOR per block:
// the chaining value enters the first AESE as its data, with the block XORed into round key
// 0 as its key, and the XOR after the cipher is folded into the last round key; both are
// computed off the chain.
KESTRINE_ARM void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key, IgeChain iv) {
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    uint8x16_t cipher = load_block(iv.data()), plain = load_block(iv.data() + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const uint8x16_t next_plain = load_block(input + 16 * i);
        const uint8x16_t last_key = off_chain(veorq_u8(rk[14], plain));
        uint8x16_t x = encrypt_round(cipher, veorq_u8(next_plain, rk[0]));
        for (std::size_t r = 1; r < 13; ++r) x = encrypt_round(x, rk[r]);
        cipher = veorq_u8(aese(x, rk[13]), last_key);
        store_block(output + 16 * i, cipher);
        plain = next_plain;
    }
    store_block(iv.data(), cipher);
    store_block(iv.data() + 16, plain);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

KESTRINE_ARM void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256DecKey& key, IgeChain iv) {
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    uint8x16_t cipher = load_block(iv.data()), plain = load_block(iv.data() + 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        const uint8x16_t next_cipher = load_block(input + 16 * i);
        const uint8x16_t last_key = off_chain(veorq_u8(rk[14], cipher));
        uint8x16_t x = decrypt_round(plain, veorq_u8(next_cipher, rk[0]));
        for (std::size_t r = 1; r < 13; ++r) x = decrypt_round(x, rk[r]);
        plain = veorq_u8(aesd(x, rk[13]), last_key);
        store_block(output + 16 * i, plain);
        cipher = next_cipher;
    }
    store_block(iv.data(), cipher);
    store_block(iv.data() + 16, plain);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

KESTRINE_ARM void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                              const Aes256EncKey& key, CbcChain iv) {
    uint8x16_t rk[ROUND_KEYS];
    load_round_keys(key.w, rk);
    uint8x16_t chain = load_block(iv.data());
    for (std::size_t i = 0; i < blocks; ++i) {
        uint8x16_t x = encrypt_round(chain, veorq_u8(load_block(input + 16 * i), rk[0]));
        for (std::size_t r = 1; r < 13; ++r) x = encrypt_round(x, rk[r]);
        chain = veorq_u8(aese(x, rk[13]), rk[14]);
        store_block(output + 16 * i, chain);
    }
    store_block(iv.data(), chain);
    wipe_bytes(rk, sizeof rk);
    clear_vector_registers();
}

constexpr Aes256Implementation ARMV8_AES{
    .name = "armv8_aes",
    .hardware = true,
    .constant_time = true,
    .block = {expand_enc_key, expand_dec_key, encrypt_block, decrypt_block},
    .ecb = {.encrypt = ecb_encrypt, .decrypt = ecb_decrypt},
    .ige = {.encrypt = ige_encrypt, .decrypt = ige_decrypt},
    .cbc = {.encrypt = cbc_encrypt, .decrypt = cbc_decrypt},
    .ctr = {.apply = ctr_apply},
};

}  // namespace
}  // namespace kestrine::armv8

#endif  // KESTRINE_ARMV8_AES

namespace kestrine {

const Aes256Implementation* find_armv8_aes(const ProcessorFeatures& features) {
#if defined(KESTRINE_ARMV8_AES)
    return features.arm_aes ? &with_generic_kernels<armv8::ARMV8_AES>() : nullptr;
#else
    (void)features;
    return nullptr;
#endif
}

}  // namespace kestrine
