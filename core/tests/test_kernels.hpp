// The kernels of an implementation as one table, for the tests and the fuzz target that compare
// implementations kernel by kernel with the references: each kernel with its chaining value as
// bytes, the schedules it runs with, and a run on guarded buffers compared with the reference's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "aes256_implementation.hpp"
#include "test_bytes.hpp"
#include "test_references.hpp"

namespace kestrine::test {

// Both schedules of `key`, expanded by `impl`.
struct Schedules {
    Aes256EncKey enc;
    Aes256DecKey dec;

    Schedules(const Aes256Implementation& impl, const std::uint8_t* key) {
        const std::span<const std::uint8_t, AES256_KEY_SIZE> bytes(key, AES256_KEY_SIZE);
        impl.block.expand_enc_key(bytes, enc);
        impl.block.expand_dec_key(bytes, dec);
    }
};

using Impl = Aes256Implementation;
using u8 = std::uint8_t;

inline void run_ctr(const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* chain) {
    const std::span<u8, Counter128::SIZE> bytes(chain, Counter128::SIZE);
    Counter128 counter = Counter128::load(bytes);
    i.ctr.apply(in, out, n, s.enc, counter);
    counter.store(bytes);
}

// One kernel of an implementation (test::REFERENCE for the reference); `chain` is the iv or
// counter, in and out.
struct Kernel {
    const char* name;
    std::size_t chain_size;  // bytes of iv or counter carried in and out
    void (*run)(const Impl&, const Schedules&, const u8* in, u8* out, std::size_t blocks, u8* chain);
};

inline const Kernel KERNELS[] = {
    {"ecb_encrypt", 0,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8*) {
         i.ecb.encrypt(in, out, n, s.enc);
     }},
    {"ecb_decrypt", 0,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8*) {
         i.ecb.decrypt(in, out, n, s.dec);
     }},
    {"cbc_encrypt", 16,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.cbc.encrypt(in, out, n, s.enc, CbcChain(c, 16));
     }},
    {"cbc_decrypt", 16,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.cbc.decrypt(in, out, n, s.dec, CbcChain(c, 16));
     }},
    {"ige_encrypt", 32,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.ige.encrypt(in, out, n, s.enc, IgeChain(c, 32));
     }},
    {"ige_decrypt", 32,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.ige.decrypt(in, out, n, s.dec, IgeChain(c, 32));
     }},
    {"ctr_apply", 16, run_ctr},
};

inline const Kernel& kernel_named(std::string_view name) {
    for (const Kernel& k : KERNELS)
        if (name == k.name) return k;
    throw std::invalid_argument(std::string(name));
}

// Where a run's buffers sit past a 16-byte boundary, so that no kernel may assume aligned data.
struct Misalignment {
    std::size_t input, output, chain;
};

// What the reference leaves: the output and the chaining value.
struct KernelResult {
    Bytes output;
    std::array<std::uint8_t, 32> chain{};
};

inline KernelResult reference_result(const Kernel& kernel, const std::uint8_t* key, const Bytes& input,
                                     const std::uint8_t* chain) {
    const Schedules keys(aes256_portable(), key);
    KernelResult result{Bytes(input.size())};
    std::memcpy(result.chain.data(), chain, kernel.chain_size);
    kernel.run(REFERENCE, keys, input.data(), result.output.data(), input.size() / 16, result.chain.data());
    return result;
}

// Runs `kernel` of `impl`, with its own schedules of `key`, on guarded copies of the input and
// chaining value and an output of stale bytes. What differs from `expected` (output, chaining
// value, a write outside them or into the input), or empty when nothing does.
inline std::string kernel_difference(const Impl& impl, const Kernel& kernel, const std::uint8_t* key,
                                     const Bytes& input, const std::uint8_t* chain, Misalignment at,
                                     const KernelResult& expected) {
    const Schedules keys(impl, key);
    Guarded in(input, at.input);
    const Bytes stale(input.size(), 0x5A);  // every output byte must be written
    Guarded out(stale, at.output);
    Guarded chaining(chain, kernel.chain_size, at.chain);
    kernel.run(impl, keys, in.data(), out.data(), input.size() / 16, chaining.data());

    if (!out.holds(expected.output.data())) {
        std::size_t block = 0;
        while (std::memcmp(out.data() + 16 * block, &expected.output[16 * block], 16) == 0) ++block;
        return "output differs from block " + std::to_string(block) + " on";
    }
    if (!chaining.holds(expected.chain.data())) return "chaining value out differs";
    if (!out.guards_intact()) return "wrote outside the output: " + out.touched_guard();
    if (!chaining.guards_intact()) return "wrote outside the chaining value: " + chaining.touched_guard();
    if (!in.holds(input.data()) || !in.guards_intact()) return "wrote into the input";
    return {};
}

}  // namespace kestrine::test
