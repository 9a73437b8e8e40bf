// References the kernels and modes are compared with: each mode written out block by block (CTR
// byte by byte) from its definition, over the portable single-block transforms, which
// aes256_test.cpp checks against FIPS-197. CTR counts with a 128-bit counter of its own,
// independent of the core's Counter128. The block-mode references take the kernels' arguments
// and update their chaining values in place, as the kernels do; REFERENCE gathers them as an
// implementation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "aes256.hpp"
#include "aes256_implementation.hpp"
#include "counter128.hpp"

namespace kestrine::test {

inline void xor16(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
    for (int j = 0; j < 16; ++j) out[j] = static_cast<std::uint8_t>(a[j] ^ b[j]);
}

// A block put through the block cipher by a reference: the tests derive from it the states a
// kernel doing the same work must not leave behind.
struct CipherBlock {
    bool encrypt;
    std::array<std::uint8_t, 16> input, output;
};

// Where the references of this thread record their blocks, when set.
inline thread_local std::vector<CipherBlock>* recorded_blocks = nullptr;

inline void record_block(bool encrypt, const std::uint8_t* in, const std::uint8_t* out) {
    if (recorded_blocks == nullptr) return;
    CipherBlock& block = recorded_blocks->emplace_back(CipherBlock{encrypt, {}, {}});
    std::memcpy(block.input.data(), in, 16);
    std::memcpy(block.output.data(), out, 16);
}

inline void reference_encrypt_block(const std::uint8_t* in, std::uint8_t* out, const Aes256EncKey& key) {
    std::uint8_t input[16];
    std::memcpy(input, in, 16);
    aes256_portable().block.encrypt_block(in, out, key);
    record_block(true, input, out);
}

inline void reference_decrypt_block(const std::uint8_t* in, std::uint8_t* out, const Aes256DecKey& key) {
    std::uint8_t input[16];
    std::memcpy(input, in, 16);
    aes256_portable().block.decrypt_block(in, out, key);
    record_block(false, input, out);
}

// A 128-bit big-endian counter as two 64-bit halves.
struct ReferenceCounter {
    std::uint64_t high = 0, low = 0;

    static ReferenceCounter from_bytes(const std::uint8_t* p) {
        ReferenceCounter c;
        for (int i = 0; i < 8; ++i) c.high = (c.high << 8) | p[i];
        for (int i = 8; i < 16; ++i) c.low = (c.low << 8) | p[i];
        return c;
    }
    void to_bytes(std::uint8_t* p) const {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    ReferenceCounter plus(std::uint64_t v) const { return {high + (low + v < low), low + v}; }
    ReferenceCounter minus(std::uint64_t v) const { return {high - (low < v), low - v}; }
};

inline void reference_ecb_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const Aes256EncKey& key) {
    for (std::size_t i = 0; i < blocks; ++i) reference_encrypt_block(in + 16 * i, out + 16 * i, key);
}

inline void reference_ecb_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const Aes256DecKey& key) {
    for (std::size_t i = 0; i < blocks; ++i) reference_decrypt_block(in + 16 * i, out + 16 * i, key);
}

// C_i = E(P_i ^ C_{i-1}); iv = C_0 in, the last C out.
inline void reference_cbc_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const Aes256EncKey& key, CbcChain chain) {
    std::uint8_t* iv = chain.data();
    std::uint8_t t[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        xor16(t, in + 16 * i, iv);
        reference_encrypt_block(t, out + 16 * i, key);
        std::memcpy(iv, out + 16 * i, 16);
    }
}

// P_i = D(C_i) ^ C_{i-1}.
inline void reference_cbc_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const Aes256DecKey& key, CbcChain chain) {
    std::uint8_t* iv = chain.data();
    std::uint8_t t[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        reference_decrypt_block(in + 16 * i, t, key);
        xor16(out + 16 * i, t, iv);
        std::memcpy(iv, in + 16 * i, 16);
    }
}

// C_i = E(P_i ^ C_{i-1}) ^ P_{i-1}; iv = (C_0, P_0) in, (last C, last P) out.
inline void reference_ige_encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const Aes256EncKey& key, IgeChain chain) {
    std::uint8_t* iv = chain.data();
    std::uint8_t t[16], e[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        xor16(t, in + 16 * i, iv);
        reference_encrypt_block(t, e, key);
        xor16(out + 16 * i, e, iv + 16);
        std::memcpy(iv, out + 16 * i, 16);
        std::memcpy(iv + 16, in + 16 * i, 16);
    }
}

// P_i = D(C_i ^ P_{i-1}) ^ C_{i-1}.
inline void reference_ige_decrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                                  const Aes256DecKey& key, IgeChain chain) {
    std::uint8_t* iv = chain.data();
    std::uint8_t t[16], d[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        xor16(t, in + 16 * i, iv + 16);
        reference_decrypt_block(t, d, key);
        xor16(out + 16 * i, d, iv);
        std::memcpy(iv, in + 16 * i, 16);
        std::memcpy(iv + 16, out + 16 * i, 16);
    }
}

// n bytes from the stream position (counter, state): byte i is XORed with byte (state + i) % 16
// of K(counter + (state + i) / 16); the position then moves on by n bytes.
inline void reference_ctr(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const Aes256EncKey& key,
                          std::uint8_t* counter, std::uint8_t& state) {
    const ReferenceCounter start = ReferenceCounter::from_bytes(counter);
    std::uint8_t block[16], keystream[16];
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t t = state + i;
        if (i == 0 || t % 16 == 0) {
            start.plus(t / 16).to_bytes(block);
            reference_encrypt_block(block, keystream, key);
        }
        out[i] = static_cast<std::uint8_t>(in[i] ^ keystream[t % 16]);
    }
    start.plus((state + n) / 16).to_bytes(counter);
    state = static_cast<std::uint8_t>((state + n) % 16);
}

// Whole blocks from `counter`, which ends `blocks` higher: the byte reference at state 0.
inline void reference_ctr_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks, const Aes256EncKey& key,
                                 Counter128& counter) {
    std::uint8_t bytes[16], state = 0;
    ReferenceCounter{counter.high, counter.low}.to_bytes(bytes);
    reference_ctr(in, out, 16 * blocks, key, bytes, state);
    const ReferenceCounter end = ReferenceCounter::from_bytes(bytes);
    counter = {end.high, end.low};
}

// The kernels only: schedules and single blocks are those of the portable implementation.
inline constexpr Aes256Implementation REFERENCE{
    .name = "reference",
    .hardware = false,
    .constant_time = false,
    .block = {},
    .ecb = {.encrypt = reference_ecb_encrypt, .decrypt = reference_ecb_decrypt},
    .ige = {.encrypt = reference_ige_encrypt, .decrypt = reference_ige_decrypt},
    .cbc = {.encrypt = reference_cbc_encrypt, .decrypt = reference_cbc_decrypt},
    .ctr = {.apply = reference_ctr_blocks},
};

}  // namespace kestrine::test
