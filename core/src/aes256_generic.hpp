// The kernels every implementation gets for the slots it leaves empty, written once over its
// block cipher (and, for CBC decryption and CTR, over its ECB kernels, generic or its own).
//
//   constexpr Aes256Implementation GIVEN{.name = ..., .hardware = ..., .constant_time = ..., .block = {...}};
//   ... with_generic_kernels<GIVEN>() ...
//
// The given implementation is a template argument, so each kernel calls its block functions
// directly and the compiler may inline them. IGE and CBC encryption go block by block (each
// block needs the one before); CBC decryption decrypts four blocks per step, all before any
// XOR; CTR makes its keystream four blocks at a time. The keystream and the buffer of
// decrypted groups are wiped before a kernel returns, the stack its block functions and ECB
// kernels ran on is zeroed, and every kernel clears the vector registers last, since the
// compilers vectorise the XORs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aes256_implementation.hpp"

namespace kestrine::generic {

inline void xor_block(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
    for (std::size_t j = 0; j < BLOCK_SIZE; ++j) out[j] = static_cast<std::uint8_t>(a[j] ^ b[j]);
}

template <const Aes256Implementation& Given>
void ecb_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key) {
    for (std::size_t i = 0; i < blocks; ++i) Given.block.encrypt_block(input + 16 * i, output + 16 * i, key);
    zero_the_stack_below();
    clear_vector_registers();
}

template <const Aes256Implementation& Given>
void ecb_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key) {
    for (std::size_t i = 0; i < blocks; ++i) Given.block.decrypt_block(input + 16 * i, output + 16 * i, key);
    zero_the_stack_below();
    clear_vector_registers();
}

// The ECB kernels the generic CBC decryption and CTR stand on: the implementation's own where
// it has them, else the generic ones. The test on a constant is folded away.
template <const Aes256Implementation& Given>
void ecb_encrypt_of(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key) {
    if (Given.ecb.encrypt != nullptr)
        Given.ecb.encrypt(input, output, blocks, key);
    else
        ecb_encrypt<Given>(input, output, blocks, key);
}

template <const Aes256Implementation& Given>
void ecb_decrypt_of(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key) {
    if (Given.ecb.decrypt != nullptr)
        Given.ecb.decrypt(input, output, blocks, key);
    else
        ecb_decrypt<Given>(input, output, blocks, key);
}

// C_i = E(P_i ^ C_{i-1}) ^ P_{i-1}
template <const Aes256Implementation& Given>
void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                 IgeChain iv) {
    std::uint8_t x[16], y[16], p[16], t[16];
    std::memcpy(x, iv.data(), 16);
    std::memcpy(y, iv.data() + 16, 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        std::memcpy(p, input + 16 * i, 16);
        xor_block(t, p, x);
        Given.block.encrypt_block(t, t, key);
        xor_block(x, t, y);
        std::memcpy(output + 16 * i, x, 16);
        std::memcpy(y, p, 16);
    }
    std::memcpy(iv.data(), x, 16);
    std::memcpy(iv.data() + 16, y, 16);
    zero_the_stack_below();
    clear_vector_registers();
}

// P_i = D(C_i ^ P_{i-1}) ^ C_{i-1}
template <const Aes256Implementation& Given>
void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                 IgeChain iv) {
    std::uint8_t x[16], y[16], c[16], t[16];
    std::memcpy(x, iv.data(), 16);
    std::memcpy(y, iv.data() + 16, 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        std::memcpy(c, input + 16 * i, 16);
        xor_block(t, c, y);
        Given.block.decrypt_block(t, t, key);
        xor_block(y, t, x);
        std::memcpy(output + 16 * i, y, 16);
        std::memcpy(x, c, 16);
    }
    std::memcpy(iv.data(), x, 16);
    std::memcpy(iv.data() + 16, y, 16);
    zero_the_stack_below();
    clear_vector_registers();
}

template <const Aes256Implementation& Given>
void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                 CbcChain iv) {
    std::uint8_t chain[16];
    std::memcpy(chain, iv.data(), 16);
    for (std::size_t i = 0; i < blocks; ++i) {
        xor_block(chain, chain, input + 16 * i);
        Given.block.encrypt_block(chain, chain, key);
        std::memcpy(output + 16 * i, chain, 16);
    }
    std::memcpy(iv.data(), chain, 16);
    zero_the_stack_below();
    clear_vector_registers();
}

template <const Aes256Implementation& Given>
void cbc_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                 CbcChain iv) {
    alignas(16) std::uint8_t previous[16], saved[64], plain[64];
    std::memcpy(previous, iv.data(), 16);
    std::size_t i = 0;
    // Four independent block decryptions per step, all before any XOR; the ciphertext is
    // saved first so that the XOR inputs survive whatever the output writes.
    for (; i + 4 <= blocks; i += 4) {
        std::memcpy(saved, input + 16 * i, 64);
        ecb_decrypt_of<Given>(saved, plain, 4, key);
        xor_block(output + 16 * i, plain, previous);
        for (int b = 1; b < 4; ++b) xor_block(output + 16 * (i + b), plain + 16 * b, saved + 16 * (b - 1));
        std::memcpy(previous, saved + 48, 16);
    }
    for (; i < blocks; ++i) {
        std::memcpy(saved, input + 16 * i, 16);
        Given.block.decrypt_block(saved, plain, key);
        xor_block(output + 16 * i, plain, previous);
        std::memcpy(previous, saved, 16);
    }
    std::memcpy(iv.data(), previous, 16);
    wipe_bytes(plain, sizeof plain);
    zero_the_stack_below();
    clear_vector_registers();
}

template <const Aes256Implementation& Given>
void ctr_apply(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
               Counter128& counter) {
    alignas(16) std::uint8_t counters[64], keystream[64];
    const auto next_counter_into = [&counter](std::uint8_t* block) {
        counter.store(std::span<std::uint8_t, BLOCK_SIZE>(block, BLOCK_SIZE));
        counter.increment();
    };
    std::size_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        for (int b = 0; b < 4; ++b) next_counter_into(counters + 16 * b);
        ecb_encrypt_of<Given>(counters, keystream, 4, key);
        for (int j = 0; j < 64; ++j) output[16 * i + j] = static_cast<std::uint8_t>(input[16 * i + j] ^ keystream[j]);
    }
    for (; i < blocks; ++i) {
        next_counter_into(counters);
        Given.block.encrypt_block(counters, keystream, key);
        xor_block(output + 16 * i, input + 16 * i, keystream);
    }
    wipe_bytes(keystream, sizeof keystream);
    zero_the_stack_below();
    clear_vector_registers();
}

}  // namespace kestrine::generic

namespace kestrine {

// `Given` with every empty kernel slot filled by the generic kernel, made once per process.
// In optimised builds the static is constant-initialised; a build that keeps null-pointer
// checks (the undefined-behaviour sanitizer) cannot compare a function's address with null in a
// constant expression, so there it is filled in at first use.
template <const Aes256Implementation& Given>
const Aes256Implementation& with_generic_kernels() {
    static const Aes256Implementation complete = [] {
        using namespace generic;
        Aes256Implementation filled = Given;
        if (filled.ecb.encrypt == nullptr) filled.ecb.encrypt = &ecb_encrypt<Given>;
        if (filled.ecb.decrypt == nullptr) filled.ecb.decrypt = &ecb_decrypt<Given>;
        if (filled.ige.encrypt == nullptr) filled.ige.encrypt = &ige_encrypt<Given>;
        if (filled.ige.decrypt == nullptr) filled.ige.decrypt = &ige_decrypt<Given>;
        if (filled.cbc.encrypt == nullptr) filled.cbc.encrypt = &cbc_encrypt<Given>;
        if (filled.cbc.decrypt == nullptr) filled.cbc.decrypt = &cbc_decrypt<Given>;
        if (filled.ctr.apply == nullptr) filled.ctr.apply = &ctr_apply<Given>;
        return filled;
    }();
    return complete;
}

}  // namespace kestrine
