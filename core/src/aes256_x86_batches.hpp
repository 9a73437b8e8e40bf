// The many-block kernels of the x86-64 implementations (ECB both ways, CBC decryption, CTR),
// written once over a register width, and what the AES-NI and VAES files share.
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
//   aesenc, aesenclast, aesdec, aesdeclast   one AES round on every block lane
//   round_key(w, r)          round key r of a schedule in every block lane
//   low(v)                   the first block lane
//   reverse_blocks           each block lane's 16 bytes in reverse order
//   counters(c)              the 128-bit numbers c, c + 1, ... as (low, high) 64-bit lanes
//   counter_blocks(c)        the counter block of c (big-endian) in every block lane
//   block_numbers(k)         k, k + 1, ... in the last byte of each block lane, zero elsewhere
//   add_bytes(a, b)          bytewise addition, no carry between bytes
//   blocks_before(p, in)     the blocks before those of `in`'s first register, p the one
//                            before the batch
//   clear_registers()        zeroes every vector register
//
// Key material: no table lookups and no branches on key or data bytes. A long call (see
// PreparedKeys) keeps the round keys in the register form on its stack and wipes them before
// it returns; every other call takes them from the schedule round by round. The
// keystream of CTR never leaves the registers: the data is folded into the last round key.
// Round keys are read through a pointer the compiler cannot follow across batches, so it has
// no long-lived copies to spill; the last thing every kernel does is clear_registers(), after
// its last store.
#pragma once

#include "platform.hpp"

#if defined(KESTRINE_X86_64)

#ifndef KESTRINE_X86_TARGET
#error "define KESTRINE_X86_TARGET to the instruction sets of the including file first"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <utility>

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

using platform::opaque;

// The counter block of c: its 16 bytes big-endian.
KESTRINE_X86_INLINE __m128i counter_block(const Counter128& c) {
    return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(c.low)),
                          static_cast<long long>(__builtin_bswap64(c.high)));
}

// k in the last byte of a block, zero elsewhere.
KESTRINE_X86_INLINE __m128i block_number(std::size_t k) { return _mm_set_epi64x(static_cast<long long>(k << 56), 0); }

template <class W>
struct Batches {
    using Register = typename W::Register;
    static constexpr std::size_t LANES = W::BLOCKS;             // blocks per register
    static constexpr std::size_t BATCH = LANES * W::REGISTERS;  // blocks per whole batch
    static constexpr std::size_t STRIDE = 16 * LANES;           // bytes per register
    static constexpr std::size_t PREPARED_FROM = 8 * BATCH;     // see PreparedKeys

    // Blocks side by side: N whole registers and, where a register holds two blocks and the
    // count is odd, one more block in a 128-bit register.
    template <std::size_t N, bool Single>
    struct Group {
        static constexpr std::size_t COUNT = N * LANES + (Single ? 1 : 0);
        Register x[N > 0 ? N : 1];
        __m128i single;

        KESTRINE_X86_INLINE void load_xor(const std::uint8_t* in, Register key) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) x[j] = W::xor_(W::load(in + STRIDE * j), key);
            if constexpr (Single) single = _mm_xor_si128(load_block(in + STRIDE * N), W::low(key));
        }
        KESTRINE_X86_INLINE void encrypt(Register key) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) x[j] = W::aesenc(x[j], key);
            if constexpr (Single) single = _mm_aesenc_si128(single, W::low(key));
        }
        KESTRINE_X86_INLINE void decrypt(Register key) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) x[j] = W::aesdec(x[j], key);
            if constexpr (Single) single = _mm_aesdec_si128(single, W::low(key));
        }
        KESTRINE_X86_INLINE void encrypt_last(Register key) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) x[j] = W::aesenclast(x[j], key);
            if constexpr (Single) single = _mm_aesenclast_si128(single, W::low(key));
        }
        KESTRINE_X86_INLINE void decrypt_last(Register key) {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) x[j] = W::aesdeclast(x[j], key);
            if constexpr (Single) single = _mm_aesdeclast_si128(single, W::low(key));
        }
        KESTRINE_X86_INLINE void store(std::uint8_t* out) const {
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) W::store(out + STRIDE * j, x[j]);
            if constexpr (Single) store_block(out + STRIDE * N, single);
        }
    };

    // Round keys straight from the schedule: a load and a byte shuffle per round, nothing
    // stored.
    struct ScheduleKeys {
        const std::uint32_t* w;
        KESTRINE_X86_INLINE Register operator[](std::size_t round) const { return W::round_key(w, round); }
    };

    // Round keys in the register form, made once for a call of PREPARED_FROM blocks or more: the
    // shuffles they save on every batch pay for making and wiping them.
    struct PreparedKeys {
        const Register* rk;
        KESTRINE_X86_INLINE Register operator[](std::size_t round) const { return rk[round]; }
    };

    // Rounds 1 to 13, unrolled: as a loop, the compilers keep the state moving between registers
    // from one round to the next, and spill some of it.
    template <class G, class Keys>
    KESTRINE_X86_INLINE static void encrypt_rounds(G& g, const Keys& keys) {
#pragma GCC unroll 13
        for (std::size_t r = 1; r < 14; ++r) g.encrypt(keys[r]);
    }

    template <class G, class Keys>
    KESTRINE_X86_INLINE static void decrypt_rounds(G& g, const Keys& keys) {
#pragma GCC unroll 13
        for (std::size_t r = 1; r < 14; ++r) g.decrypt(keys[r]);
    }

    struct EcbEncrypt {
        template <class G, class Keys>
        KESTRINE_X86_INLINE void operator()(G& g, const Keys& keys, const std::uint8_t* in, std::uint8_t* out) {
            g.load_xor(in, keys[0]);
            encrypt_rounds(g, keys);
            g.encrypt_last(keys[14]);
            g.store(out);
        }
    };

    struct EcbDecrypt {
        template <class G, class Keys>
        KESTRINE_X86_INLINE void operator()(G& g, const Keys& keys, const std::uint8_t* in, std::uint8_t* out) {
            g.load_xor(in, keys[0]);
            decrypt_rounds(g, keys);
            g.decrypt_last(keys[14]);
            g.store(out);
        }
    };

    struct CbcDecrypt {
        __m128i previous;  // the ciphertext block before the group

        template <std::size_t N, bool Single, class Keys>
        KESTRINE_X86_INLINE void operator()(Group<N, Single>& g, const Keys& keys, const std::uint8_t* in,
                                            std::uint8_t* out) {
            g.load_xor(in, keys[0]);
            decrypt_rounds(g, keys);
            // The XOR with the ciphertext before each block is folded into the last round key.
            // Past the first register that is one unaligned load, a block behind; everything
            // is read before anything is written. The loads go through an opaque pointer: shared
            // with the loads before the rounds, they would keep the ciphertext in registers
            // through all of them and push the state out to the stack.
            const std::uint8_t* again = opaque(in);
            const Register last = keys[14];
            if constexpr (N > 0) g.x[0] = W::aesdeclast(g.x[0], W::xor_(last, W::blocks_before(previous, again)));
#pragma GCC unroll 8
            for (std::size_t j = 1; j < N; ++j)
                g.x[j] = W::aesdeclast(g.x[j], W::xor_(last, W::load(again + STRIDE * j - 16)));
            if constexpr (Single) {
                const __m128i before = N > 0 ? load_block(again + STRIDE * N - 16) : previous;
                g.single = _mm_aesdeclast_si128(g.single, _mm_xor_si128(W::low(last), before));
            }
            previous = load_block(again + 16 * (g.COUNT - 1));
            g.store(out);
        }
    };

    struct Ctr {
        Counter128 next;  // the counter of the group's first block
        // The counter block of `next` in every lane, made a batch ahead: made at the start of its
        // own batch, its byte swaps and moves from general registers would sit between the
        // batches on the dependent path, where the AES units wait for them (CTR ran at 0.94x CBC
        // decryption; with this at 0.99x).
        Register ahead = W::counter_blocks(next);

        template <std::size_t N, bool Single, class Keys>
        KESTRINE_X86_INLINE void operator()(Group<N, Single>& g, const Keys& keys, const std::uint8_t* in,
                                            std::uint8_t* out) {
            constexpr bool whole_batch = N == W::REGISTERS;
            const Register first = keys[0];
            if ((next.low & 0xFF) <= 256 - g.COUNT) {
                // No carry out of the last byte within the group: each block adds its number
                // there. (The branch looks only at the counter, which is not secret.)
                const Register base = whole_batch ? ahead : W::counter_blocks(next);
                if constexpr (whole_batch) ahead = W::counter_blocks(next.plus(BATCH));
#pragma GCC unroll 8
                for (std::size_t j = 0; j < N; ++j)
                    g.x[j] = W::xor_(W::add_bytes(base, W::block_numbers(LANES * j)), first);
                if constexpr (Single)
                    g.single = _mm_xor_si128(_mm_add_epi8(W::low(base), block_number(LANES * N)), W::low(first));
            } else {
                if constexpr (whole_batch) ahead = W::counter_blocks(next.plus(BATCH));
#pragma GCC unroll 8
                for (std::size_t j = 0; j < N; ++j)
                    g.x[j] = W::xor_(W::reverse_blocks(W::counters(next.plus(LANES * j))), first);
                if constexpr (Single) g.single = _mm_xor_si128(counter_block(next.plus(LANES * N)), W::low(first));
            }
            encrypt_rounds(g, keys);
            // The keystream is never formed: the data goes into the last round key.
            const Register last = keys[14];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < N; ++j) g.x[j] = W::aesenclast(g.x[j], W::xor_(last, W::load(in + STRIDE * j)));
            if constexpr (Single)
                g.single = _mm_aesenclast_si128(g.single, _mm_xor_si128(W::low(last), load_block(in + STRIDE * N)));
            g.store(out);
            next.add(g.COUNT);
        }
    };

    template <std::size_t Count, class Op, class Keys>
    KESTRINE_X86_INLINE static void run_width(Op& op, const Keys& keys, const std::uint8_t* in, std::uint8_t* out) {
        Group<Count / LANES, Count % LANES != 0> g;
        op(g, keys, in, out);
    }

    // `count` blocks, 0 < count < BATCH, as one group exactly that wide: every round runs over
    // all of them at once, and nothing is padded or copied.
    template <class Op, class Keys, std::size_t... Less>
    KESTRINE_X86_INLINE static void run_group(Op& op, const Keys& keys, const std::uint8_t* in, std::uint8_t* out,
                                              std::size_t count, std::index_sequence<Less...>) {
        (void)((count == Less + 1 && (run_width<Less + 1>(op, keys, in, out), true)) || ...);
    }

    // Whole batches, then the rest as one group of its own width.
    template <class Op>
    KESTRINE_X86_INLINE static void run(Op& op, const std::uint32_t* w, const std::uint8_t* in, std::uint8_t* out,
                                        std::size_t blocks) {
        std::size_t i = 0;
        if (blocks >= PREPARED_FROM) {
            alignas(Register) Register prepared[ROUND_KEYS];
            for (std::size_t r = 0; r < ROUND_KEYS; ++r) prepared[r] = W::round_key(w, r);
            for (; i + BATCH <= blocks; i += BATCH) {
                Group<W::REGISTERS, false> g;
                op(g, PreparedKeys{opaque(prepared)}, in + 16 * i, out + 16 * i);
            }
            wipe_bytes(prepared, sizeof prepared);
        } else {
            for (; i + BATCH <= blocks; i += BATCH) {
                Group<W::REGISTERS, false> g;
                op(g, ScheduleKeys{opaque(w)}, in + 16 * i, out + 16 * i);
            }
        }
        if (i < blocks)
            run_group(op, ScheduleKeys{w}, in + 16 * i, out + 16 * i, blocks - i,
                      std::make_index_sequence<BATCH - 1>());
    }

    KESTRINE_X86 static void ecb_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                         const Aes256EncKey& key) {
        EcbEncrypt op;
        run(op, key.w, input, output, blocks);
        W::clear_registers();
    }

    KESTRINE_X86 static void ecb_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                         const Aes256DecKey& key) {
        EcbDecrypt op;
        run(op, key.w, input, output, blocks);
        W::clear_registers();
    }

    KESTRINE_X86 static void cbc_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                         const Aes256DecKey& key, CbcChain iv) {
        if (blocks == 0) return;
        const __m128i last_cipher = load_block(input + 16 * (blocks - 1));  // read before any write
        CbcDecrypt op{load_block(iv.data())};
        run(op, key.w, input, output, blocks);
        store_block(iv.data(), last_cipher);
        W::clear_registers();
    }

    KESTRINE_X86 static void ctr_apply(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks,
                                       const Aes256EncKey& key, Counter128& counter) {
        Ctr op{counter};
        run(op, key.w, input, output, blocks);
        counter = op.next;
        W::clear_registers();
    }

    static constexpr EcbKernels ECB{.encrypt = ecb_encrypt, .decrypt = ecb_decrypt};
    static constexpr CtrKernels CTR{.apply = ctr_apply};
};

}  // namespace kestrine::x86

#endif  // KESTRINE_X86_64
