// The AES-256 implementations and the one switch that chooses between them.
//
// An implementation is a block cipher (both key expansions, one block each way) and the
// kernels the modes run over whole blocks, one set per mode. Every kernel takes
// (input, output, blocks, key, chain): `blocks` whole 16-byte blocks, the schedule of its
// direction, and the mode's chaining value, typed by its size so that kernels of different
// modes cannot stand in for one another. The modes validate their spans before they call a
// kernel, so kernels check nothing. An implementation fills in only what it accelerates;
// with_generic_kernels (aes256_generic.hpp) completes the rest with kernels instantiated for its
// block cipher.
//
// | name     | where                                   | timing                                  |
// |----------|-----------------------------------------|-----------------------------------------|
// | portable | every processor                         | table lookups at key- and data-dependent|
// |          |                                         | addresses: not constant-time            |
// | aesni    | x86-64 with AES-NI, SSSE3 and SSE4.1    | constant-time                           |
// | vaes     | x86-64 with the above, VAES and AVX2,   | constant-time                           |
// |          | ymm state enabled by the OS (XCR0)      |                                         |
// | armv8_aes| aarch64 whose OS reports the ARMv8 AES  | constant-time                           |
// |          | instructions                            |                                         |
// | vperm    | a vector unit with a byte shuffle: x86  | constant-time: its tables are looked up |
// |          | SSSE3 (also i386), NEON, AltiVec, s390x | inside registers                        |
// |          | vector facility; chosen where no AES    |                                         |
// |          | instructions are                        |                                         |
//
// aes256_implementation() is decided once per process, fastest first, from the features the
// processor and its OS report; aes256_implementations_for() is that decision as a plain
// function. Tests and benchmarks use aes256_implementations() to run every implementation this
// processor can execute.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "aes256.hpp"
#include "counter128.hpp"
#include "processor_features.hpp"

namespace kestrine {

// IGE: previous ciphertext block, then previous plaintext block. CBC: the previous ciphertext
// block. Both updated in place.
using IgeChain = std::span<std::uint8_t, 2 * BLOCK_SIZE>;
using CbcChain = std::span<std::uint8_t, BLOCK_SIZE>;

struct BlockCipher {
    void (*expand_enc_key)(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out);
    void (*expand_dec_key)(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out);
    void (*encrypt_block)(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key);
    void (*decrypt_block)(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key);
};

// Independent blocks.
struct EcbKernels {
    void (*encrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                    const Aes256EncKey& key) = nullptr;
    void (*decrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                    const Aes256DecKey& key) = nullptr;
};

struct IgeKernels {
    void (*encrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                    IgeChain iv) = nullptr;
    void (*decrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                    IgeChain iv) = nullptr;
};

struct CbcKernels {
    void (*encrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                    CbcChain iv) = nullptr;
    void (*decrypt)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                    CbcChain iv) = nullptr;
};

// XORs the keystream blocks K(counter), K(counter + 1), ... into the output; counter ends
// `blocks` higher.
struct CtrKernels {
    void (*apply)(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                  Counter128& counter) = nullptr;
};

struct Aes256Implementation {
    const char* name;
    bool hardware;       // runs on the processor's AES instructions
    bool constant_time;  // no memory address and no branch depends on the key or the data
    BlockCipher block;
    EcbKernels ecb = {};
    IgeKernels ige = {};
    CbcKernels cbc = {};
    CtrKernels ctr = {};
};

// Implementations in order of preference, each where the given features allow it.
struct Aes256ImplementationList {
    std::array<const Aes256Implementation*, 5> slots{};
    std::size_t count = 0;

    std::span<const Aes256Implementation* const> all() const& { return {slots.data(), count}; }
    // A view of a temporary would dangle (in a range-for over a returned list, say).
    void all() const&& = delete;
};

// Every implementation a processor with these features runs, fastest first; the last is the
// portable one, which needs none.
Aes256ImplementationList aes256_implementations_for(const ProcessorFeatures& features);

// The implementation every mode runs unless told otherwise, chosen on first use.
const Aes256Implementation& aes256_implementation();

// Every implementation this processor can run, fastest first; the last is the portable one.
std::span<const Aes256Implementation* const> aes256_implementations();

// The implementation of that name if this processor can run it, else nullptr.
const Aes256Implementation* aes256_implementation_named(std::string_view name);

// Runs everywhere; the reference the others are tested against.
const Aes256Implementation& aes256_portable();

}  // namespace kestrine
