// The AES-256 implementations and the one switch that chooses between them.
//
// An implementation supplies the key expansion, the single-block transforms and the
// many-block kernels that the modes run over whole blocks. The modes validate their spans
// before they call a kernel, so kernels take block counts and check nothing.
//
// | name     | where                                   | timing                                  |
// |----------|-----------------------------------------|-----------------------------------------|
// | portable | every processor                         | table lookups at key- and data-dependent|
// |          |                                         | addresses: not constant-time            |
// | aesni    | x86-64 with AES-NI, SSSE3 and SSE4.1    | constant-time                           |
// | vaes     | x86-64 with the above, VAES and AVX2,   | constant-time                           |
// |          | ymm state enabled by the OS (XCR0)      |                                         |
//
// aes256_implementation() is decided once per process, fastest first. Tests and benchmarks use
// aes256_implementations() to run every implementation this processor can execute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "aes256.hpp"

namespace kestrine {

struct Aes256Implementation {
    const char* name;
    bool hardware;

    void (*expand_enc_key)(const std::uint8_t* key, Aes256EncKey& out);
    void (*expand_dec_key)(const std::uint8_t* key, Aes256DecKey& out);
    void (*encrypt_block)(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key);
    void (*decrypt_block)(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key);

    // Independent blocks (ECB), `blocks` of them.
    void (*encrypt_blocks)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                           const Aes256EncKey& key);
    void (*decrypt_blocks)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                           const Aes256DecKey& key);

    // IGE over `blocks` blocks; iv is (previous ciphertext, previous plaintext), updated.
    void (*ige_encrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                        std::uint8_t* iv32);
    void (*ige_decrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                        std::uint8_t* iv32);

    // CBC over `blocks` blocks; iv becomes the last ciphertext block.
    void (*cbc_encrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                        std::uint8_t* iv16);
    void (*cbc_decrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                        std::uint8_t* iv16);

    // XORs `blocks` whole keystream blocks K(counter), K(counter+1), ... into the output;
    // counter is a 128-bit big-endian number and ends `blocks` higher, modulo 2^128.
    void (*ctr_xor)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                    std::uint8_t* counter16);
};

// The implementation every mode runs, chosen on first use.
const Aes256Implementation& aes256_implementation();

// Every implementation this processor can run, fastest first; the last is the portable one.
std::span<const Aes256Implementation* const> aes256_implementations();

const Aes256Implementation& aes256_portable();

// nullptr where the processor (or the operating system) lacks what they need, and on
// other architectures. Detection runs once, in aes256_implementation.cpp.
const Aes256Implementation* aes256_x86_aesni();
const Aes256Implementation* aes256_x86_vaes();

}  // namespace kestrine
