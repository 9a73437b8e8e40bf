// The many-block kernels of the x86-64 implementations (ECB both ways, CBC decryption, CTR),
// written once over a register width.
//
// A file includes this after defining KESTRINE_X86_TARGET, the instruction sets its code
// runs on; every function here and in that file carries them as a target attribute, so the
// library is built with plain flags and this code runs only where the switch has seen the
// CPUID bits. Helpers are always_inline with the same target, so none of them is ever called
// from plain code.
//
// The width is a struct W of the including file:
//   Register                 the register type
//   BLOCKS, REGISTERS        blocks per register, registers in flight per batch
//   load, store, xor_        unaligned register load and store, XOR
//   broadcast                a 128-bit value in every block lane
//   aesenc, aesenclast, aesdec, aesdeclast   one AES round on every block lane
//   reverse_blocks           each block lane's 16 bytes in reverse order
//   counters(c)              the 128-bit numbers c, c + 1, ... as (low, high) 64-bit lanes
//   add_to_lows(v, k)        k added to every low 64-bit lane, without carry
//   blocks_before(p, in)     the blocks before those of `in`'s first register, p the one
//                            before the batch
//
// No table lookups and no branches on key or data bytes; local copies of round keys and
// buffers of data or keystream are wiped before a kernel returns.
#pragma once

#if defined(__x86_64__)

#ifndef KESTRINE_X86_TARGET
#error "define KESTRINE_X86_TARGET to the instruction sets of the including file first"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aes256_implementation.hpp"

#define KESTRINE_X86 __attribute__((target(KESTRINE_X86_TARGET)))
#define KESTRINE_X86_INLINE __attribute__((target(KESTRINE_X86_TARGET), always_inline)) inline

namespace kestrine::x86 {

constexpr std::size_t ROUND_KEYS = 15;

KESTRINE_X86_INLINE __m128i load_block(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

KESTRINE_X86_INLINE void store_block(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Schedule words are native integers holding their bytes big-endian; the instructions want
// the bytes in block order, so each 32-bit lane is byte-reversed (an involution).
KESTRINE_X86_INLINE __m128i swap_words(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

KESTRINE_X86_INLINE __m128i round_key(const std::uint32_t* w, std::size_t round) {
    return swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * round)));
}

template <class W>
struct Batches {
    using Register = typename W::Register;
    static constexpr std::size_t BLOCKS = W::BLOCKS * W::REGISTERS;  // per batch
    static constexpr std::size_t STRIDE = 16 * W::BLOCKS;            // bytes per register

    // Rounds 1..13 and the last round over blocks already XORed with round key 0.
    KESTRINE_X86_INLINE static void encrypt_rounds(const Register* rk, Register* x) {
        for (std::size_t r = 1; r < 14; ++r) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::aesenc(x[j], rk[r]);
        }
#pragma GCC unroll 8
        for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::aesenclast(x[j], rk[14]);
    }

    // Rounds 1..13; the caller folds what it needs into the last one.
    KESTRINE_X86_INLINE static void decrypt_rounds(const Register* rk, Register* x) {
        for (std::size_t r = 1; r < 14; ++r) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::aesdec(x[j], rk[r]);
        }
    }

    KESTRINE_X86_INLINE static void load_xor_round_key_0(const Register* rk, const std::uint8_t* in, Register* x) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::xor_(W::load(in + STRIDE * j), rk[0]);
    }

    KESTRINE_X86_INLINE static void store_all(std::uint8_t* out, const Register* x) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < W::REGISTERS; ++j) W::store(out + STRIDE * j, x[j]);
    }

    struct EcbEncrypt {
        const Register* rk;

        KESTRINE_X86_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
            Register x[W::REGISTERS];
            load_xor_round_key_0(rk, in, x);
            encrypt_rounds(rk, x);
            store_all(out, x);
        }
    };

    struct EcbDecrypt {
        const Register* rk;

        KESTRINE_X86_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
            Register x[W::REGISTERS];
            load_xor_round_key_0(rk, in, x);
            decrypt_rounds(rk, x);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::aesdeclast(x[j], rk[14]);
            store_all(out, x);
        }
    };

    struct CbcDecrypt {
        const Register* rk;
        __m128i previous;  // the ciphertext block before this batch

        KESTRINE_X86_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
            Register x[W::REGISTERS];
            load_xor_round_key_0(rk, in, x);
            decrypt_rounds(rk, x);
            // The XOR with the ciphertext before each block is folded into the last round key.
            // Past the first register that is one unaligned load, a block behind; everything
            // is read before anything is written.
            x[0] = W::aesdeclast(x[0], W::xor_(rk[14], W::blocks_before(previous, in)));
#pragma GCC unroll 8
            for (std::size_t j = 1; j < W::REGISTERS; ++j)
                x[j] = W::aesdeclast(x[j], W::xor_(rk[14], W::load(in + STRIDE * j - 16)));
            previous = load_block(in + 16 * (BLOCKS - 1));
            store_all(out, x);
        }
    };

    struct Ctr {
        const Register* rk;
        Counter128 next;  // the first counter block of the next batch

        KESTRINE_X86_INLINE void operator()(const std::uint8_t* in, std::uint8_t* out) {
            Register x[W::REGISTERS];
            if (next.low <= UINT64_MAX - (BLOCKS - 1)) {
                // No carry out of the low half within the batch: plain 64-bit lane additions.
                // (The branch looks only at the counter, which is not secret.)
                const Register first = W::counters(next);
#pragma GCC unroll 8
                for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::add_to_lows(first, W::BLOCKS * j);
            } else {
#pragma GCC unroll 8
                for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::counters(next.plus(W::BLOCKS * j));
            }
#pragma GCC unroll 8
            for (std::size_t j = 0; j < W::REGISTERS; ++j) x[j] = W::xor_(W::reverse_blocks(x[j]), rk[0]);
            encrypt_rounds(rk, x);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < W::REGISTERS; ++j)
                W::store(out + STRIDE * j, W::xor_(x[j], W::load(in + STRIDE * j)));
            next.add(BLOCKS);
        }
    };

    // Every whole batch in place, then the last blocks through a zero-padded copy, so that one
    // batch routine serves every count without reading or writing past the caller's buffers.
    template <class Batch>
    KESTRINE_X86_INLINE static void run(Batch& batch, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
        std::size_t i = 0;
        for (; i + BLOCKS <= blocks; i += BLOCKS) batch(in + 16 * i, out + 16 * i);
        if (const std::size_t rest = blocks - i) {
            alignas(Register) std::uint8_t buffer[16 * BLOCKS] = {};
            std::memcpy(buffer, in + 16 * i, 16 * rest);
            batch(buffer, buffer);
            std::memcpy(out + 16 * i, buffer, 16 * rest);
            wipe_bytes(buffer, sizeof buffer);
        }
    }

    // Loads the round keys into every block lane, runs the batches, wipes the keys.
    template <class Batch, class... State>
    KESTRINE_X86_INLINE static void run_keyed(const std::uint32_t* w, const std::uint8_t* in, std::uint8_t* out,
                                              std::size_t blocks, State... state) {
        Register rk[ROUND_KEYS];
        for (std::size_t r = 0; r < ROUND_KEYS; ++r) rk[r] = W::broadcast(round_key(w, r));
        Batch batch{rk, state...};
        run(batch, in, out, blocks);
        wipe_bytes(rk, sizeof rk);
    }

    KESTRINE_X86 static void ecb_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                         const Aes256EncKey& key) {
        run_keyed<EcbEncrypt>(key.w, input, output, blocks);
    }

    KESTRINE_X86 static void ecb_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                         const Aes256DecKey& key) {
        run_keyed<EcbDecrypt>(key.w, input, output, blocks);
    }

    KESTRINE_X86 static void cbc_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                         const Aes256DecKey& key, CbcChain iv) {
        if (blocks == 0) return;
        const __m128i last_cipher = load_block(input + 16 * (blocks - 1));
        run_keyed<CbcDecrypt>(key.w, input, output, blocks, load_block(iv.data()));
        store_block(iv.data(), last_cipher);
    }

    KESTRINE_X86 static void ctr_apply(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                       const Aes256EncKey& key, Counter128& counter) {
        run_keyed<Ctr>(key.w, input, output, blocks, counter);
        // The batches overshoot by the padding of the last one; the result is start + blocks.
        counter.add(blocks);
    }

    static constexpr EcbKernels ECB{.encrypt = ecb_encrypt, .decrypt = ecb_decrypt};
    static constexpr CtrKernels CTR{.apply = ctr_apply};
};

}  // namespace kestrine::x86

#endif  // __x86_64__
