// The portable AES-256: 32-bit T-table lookups, runnable on every processor.
//
// Table reads happen at addresses that depend on key and data bytes, so this path is not
// constant-time; the hardware implementations replace it wherever the processor allows.
#include <cstring>

#include "aes256_generic.hpp"
#include "aes256_tables.hpp"

namespace kestrine {
namespace portable {
namespace {

using namespace aes_tables;

inline std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The barrier keeps each word's store apart: merged, the compiler assembles the four words of
// an output block in a stack temporary first, which leaves a keystream block behind in CTR.
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

inline std::uint32_t sub_word(std::uint32_t t) {
    return (std::uint32_t{SBOX[t >> 24]} << 24) | (std::uint32_t{SBOX[(t >> 16) & 0xFF]} << 16) |
           (std::uint32_t{SBOX[(t >> 8) & 0xFF]} << 8) | std::uint32_t{SBOX[t & 0xFF]};
}

// FIPS-197 KeyExpansion into the 60 words of either schedule.
void expand_words(std::span<const std::uint8_t, AES256_KEY_SIZE> key, std::uint32_t* w) {
    for (int i = 0; i < 8; ++i) w[i] = load_be32(key.data() + 4 * i);
    for (int i = 8; i < 60; ++i) {
        std::uint32_t t = w[i - 1];
        if (i % 8 == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ RCON[i / 8 - 1];
        else if (i % 8 == 4)
            t = sub_word(t);
        w[i] = w[i - 8] ^ t;
    }
}

// Each function here clears the vector registers last: the compilers vectorise some of the
// word handling, which leaves round-key words or a result block in them.
void expand_enc(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out) {
    expand_words(key, out.w);
    clear_vector_registers();
}

// The encryption schedule is expanded in place, so no copy of it is left to wipe.
void expand_dec(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out) {
    std::uint32_t* w = out.w;
    expand_words(key, w);
    for (int r = 0; r < 7; ++r)
        for (int j = 0; j < 4; ++j) {
            const std::uint32_t t = w[4 * r + j];
            w[4 * r + j] = w[4 * (14 - r) + j];
            w[4 * (14 - r) + j] = t;
        }
    // The barriers keep the two passes, and the words of the second, apart: interleaved, the
    // compiler runs short of registers and spills round-key words to the stack, where nothing
    // wipes them.
    __asm__ __volatile__("" : : "r"(w) : "memory");
    // InvMixColumns of round keys 1 to 13: S cancels the inverse S-box folded into Td.
    for (int j = 4; j < 56; ++j) {
        __asm__ __volatile__("" : : "r"(w) : "memory");
        const std::uint32_t x = w[j];
        w[j] = Td0[Te1[x >> 24] & 0xFF] ^ Td1[Te1[(x >> 16) & 0xFF] & 0xFF] ^ Td2[Te1[(x >> 8) & 0xFF] & 0xFF] ^
               Td3[Te1[x & 0xFF] & 0xFF];
    }
    clear_vector_registers();
}

void encrypt_one(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key) {
    const std::uint32_t* w = key.w;
    std::uint32_t s0 = load_be32(input) ^ w[0];
    std::uint32_t s1 = load_be32(input + 4) ^ w[1];
    std::uint32_t s2 = load_be32(input + 8) ^ w[2];
    std::uint32_t s3 = load_be32(input + 12) ^ w[3];
    std::uint32_t t0, t1, t2, t3;

#define KESTRINE_ENC_ROUND(d0, d1, d2, d3, a0, a1, a2, a3, k)                                    \
    d0 = Te0[a0 >> 24] ^ Te1[(a1 >> 16) & 0xFF] ^ Te2[(a2 >> 8) & 0xFF] ^ Te3[a3 & 0xFF] ^ k[0]; \
    d1 = Te0[a1 >> 24] ^ Te1[(a2 >> 16) & 0xFF] ^ Te2[(a3 >> 8) & 0xFF] ^ Te3[a0 & 0xFF] ^ k[1]; \
    d2 = Te0[a2 >> 24] ^ Te1[(a3 >> 16) & 0xFF] ^ Te2[(a0 >> 8) & 0xFF] ^ Te3[a1 & 0xFF] ^ k[2]; \
    d3 = Te0[a3 >> 24] ^ Te1[(a0 >> 16) & 0xFF] ^ Te2[(a1 >> 8) & 0xFF] ^ Te3[a2 & 0xFF] ^ k[3];

    const std::uint32_t* k = w + 4;
    for (int pass = 0; pass < 6; ++pass, k += 8) {
        KESTRINE_ENC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, k)
        KESTRINE_ENC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, (k + 4))
    }
    KESTRINE_ENC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, (w + 52))
#undef KESTRINE_ENC_ROUND

    // Last round: each table holds S(x) in a different byte, so pick the byte in place.
    const std::uint32_t o0 = ((Te2[t0 >> 24] & 0xFF000000) ^ (Te3[(t1 >> 16) & 0xFF] & 0x00FF0000) ^
                              (Te0[(t2 >> 8) & 0xFF] & 0x0000FF00) ^ (Te1[t3 & 0xFF] & 0x000000FF)) ^
                             w[56];
    const std::uint32_t o1 = ((Te2[t1 >> 24] & 0xFF000000) ^ (Te3[(t2 >> 16) & 0xFF] & 0x00FF0000) ^
                              (Te0[(t3 >> 8) & 0xFF] & 0x0000FF00) ^ (Te1[t0 & 0xFF] & 0x000000FF)) ^
                             w[57];
    const std::uint32_t o2 = ((Te2[t2 >> 24] & 0xFF000000) ^ (Te3[(t3 >> 16) & 0xFF] & 0x00FF0000) ^
                              (Te0[(t0 >> 8) & 0xFF] & 0x0000FF00) ^ (Te1[t1 & 0xFF] & 0x000000FF)) ^
                             w[58];
    const std::uint32_t o3 = ((Te2[t3 >> 24] & 0xFF000000) ^ (Te3[(t0 >> 16) & 0xFF] & 0x00FF0000) ^
                              (Te0[(t1 >> 8) & 0xFF] & 0x0000FF00) ^ (Te1[t2 & 0xFF] & 0x000000FF)) ^
                             w[59];
    store_be32(output, o0);
    store_be32(output + 4, o1);
    store_be32(output + 8, o2);
    store_be32(output + 12, o3);
    clear_vector_registers();
}

void decrypt_one(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key) {
    const std::uint32_t* w = key.w;
    std::uint32_t s0 = load_be32(input) ^ w[0];
    std::uint32_t s1 = load_be32(input + 4) ^ w[1];
    std::uint32_t s2 = load_be32(input + 8) ^ w[2];
    std::uint32_t s3 = load_be32(input + 12) ^ w[3];
    std::uint32_t t0, t1, t2, t3;

#define KESTRINE_DEC_ROUND(d0, d1, d2, d3, a0, a1, a2, a3, k)                                    \
    d0 = Td0[a0 >> 24] ^ Td1[(a3 >> 16) & 0xFF] ^ Td2[(a2 >> 8) & 0xFF] ^ Td3[a1 & 0xFF] ^ k[0]; \
    d1 = Td0[a1 >> 24] ^ Td1[(a0 >> 16) & 0xFF] ^ Td2[(a3 >> 8) & 0xFF] ^ Td3[a2 & 0xFF] ^ k[1]; \
    d2 = Td0[a2 >> 24] ^ Td1[(a1 >> 16) & 0xFF] ^ Td2[(a0 >> 8) & 0xFF] ^ Td3[a3 & 0xFF] ^ k[2]; \
    d3 = Td0[a3 >> 24] ^ Td1[(a2 >> 16) & 0xFF] ^ Td2[(a1 >> 8) & 0xFF] ^ Td3[a0 & 0xFF] ^ k[3];

    const std::uint32_t* k = w + 4;
    for (int pass = 0; pass < 6; ++pass, k += 8) {
        KESTRINE_DEC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, k)
        KESTRINE_DEC_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, (k + 4))
    }
    KESTRINE_DEC_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, (w + 52))
#undef KESTRINE_DEC_ROUND

    auto last = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return (std::uint32_t{INV_SBOX[a >> 24]} << 24) | (std::uint32_t{INV_SBOX[(b >> 16) & 0xFF]} << 16) |
               (std::uint32_t{INV_SBOX[(c >> 8) & 0xFF]} << 8) | std::uint32_t{INV_SBOX[d & 0xFF]};
    };
    store_be32(output, last(t0, t3, t2, t1) ^ w[56]);
    store_be32(output + 4, last(t1, t0, t3, t2) ^ w[57]);
    store_be32(output + 8, last(t2, t1, t0, t3) ^ w[58]);
    store_be32(output + 12, last(t3, t2, t1, t0) ^ w[59]);
    clear_vector_registers();
}

constexpr Aes256Implementation PORTABLE{
    .name = "portable",
    .hardware = false,
    .constant_time = false,
    .block = {expand_enc, expand_dec, encrypt_one, decrypt_one},
};

}  // namespace
}  // namespace portable

const Aes256Implementation& aes256_portable() { return with_generic_kernels<portable::PORTABLE>(); }

}  // namespace kestrine
