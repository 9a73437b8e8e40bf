// Removing key material: from memory (wipe_bytes), from the stack below a call
// (zero_the_stack_below) and from the vector registers (clear_vector_registers); and copying it
// without leaving it in vector registers (copy_words).
//
// They call nothing. A call made while round keys or keystream are still in
// registers can put them on the stack: a lazily bound call's first trip through the loader's
// resolver saves the whole vector register file there, and nothing wipes it afterwards. So
// memory is cleared with stores the optimiser may neither drop nor turn into a call of memset,
// and the registers are cleared by hand after the last use of a secret in them.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#define KESTRINE_ALWAYS_INLINE __forceinline
#define KESTRINE_UNROLL_4
#else
#define KESTRINE_ALWAYS_INLINE __attribute__((always_inline)) inline
// Each volatile store is an instruction of its own; unrolled, the loop's counting costs less.
#define KESTRINE_UNROLL_4 _Pragma("GCC unroll 4")
#endif

namespace kestrine {

// Zeroes `size` bytes with volatile stores, eight bytes at a time where `data` is aligned for
// them (every buffer of key material here is).
KESTRINE_ALWAYS_INLINE void wipe_bytes(void* data, std::size_t size) noexcept {
#if defined(_MSC_VER) && !defined(__clang__)
    using Word = std::uint64_t;
#else
    using Word [[gnu::may_alias]] = std::uint64_t;
#endif
    auto* bytes = static_cast<unsigned char*>(data);
    std::size_t i = 0;
    if (reinterpret_cast<std::uintptr_t>(bytes) % alignof(Word) == 0) {
        KESTRINE_UNROLL_4
        for (; i + sizeof(Word) <= size; i += sizeof(Word))
            *static_cast<volatile Word*>(static_cast<void*>(bytes + i)) = 0;
    }
    for (; i < size; ++i) static_cast<volatile unsigned char*>(data)[i] = 0;
}

// Copies `count` words of key material one at a time through a general register, which the
// compiler can neither vectorise nor turn into a call of memcpy.
KESTRINE_ALWAYS_INLINE void copy_words(std::uint32_t* to, const std::uint32_t* from, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word = from[i];
#if !(defined(_MSC_VER) && !defined(__clang__))
        __asm__("" : "+r"(word));
#endif
        to[i] = word;
    }
}

// Zeroes the stack below the caller's frame, where the functions it called (and did not inline)
// had theirs: call it right after they return. Compilers spill what they like when short of
// registers, round keys and states one XOR away from them among it, and no barrier in the source
// stops every compiler from doing so; the stack tests hold SCRUBBED_STACK to the deepest frame
// of the core's block functions and kernels, with each compiler the project builds with. Not
// inlined: the array must lie where those frames were, below the caller's.
inline constexpr std::size_t SCRUBBED_STACK = 512;

#if defined(_MSC_VER) && !defined(__clang__)
__declspec(noinline)
#else
__attribute__((noinline))
#endif
inline void zero_the_stack_below() noexcept {
    alignas(16) unsigned char used[SCRUBBED_STACK];
    wipe_bytes(used, sizeof used);
}

// Zeroes the vector registers that code built for the baseline processor may use: xmm0-15 on
// x86-64 (the VAES kernels clear the upper halves of their ymm registers themselves), v0-v31 on
// aarch64. Elsewhere it does nothing: the register check that proves it runs on these two only.
KESTRINE_ALWAYS_INLINE void clear_vector_registers() noexcept {
#if defined(__x86_64__) && !(defined(_MSC_VER) && !defined(__clang__))
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
          "xmm13", "xmm14", "xmm15", "memory");
#elif defined(__aarch64__)
    __asm__ __volatile__(
        "movi v0.16b, #0\n\tmovi v1.16b, #0\n\tmovi v2.16b, #0\n\tmovi v3.16b, #0\n\t"
        "movi v4.16b, #0\n\tmovi v5.16b, #0\n\tmovi v6.16b, #0\n\tmovi v7.16b, #0\n\t"
        "movi v8.16b, #0\n\tmovi v9.16b, #0\n\tmovi v10.16b, #0\n\tmovi v11.16b, #0\n\t"
        "movi v12.16b, #0\n\tmovi v13.16b, #0\n\tmovi v14.16b, #0\n\tmovi v15.16b, #0\n\t"
        "movi v16.16b, #0\n\tmovi v17.16b, #0\n\tmovi v18.16b, #0\n\tmovi v19.16b, #0\n\t"
        "movi v20.16b, #0\n\tmovi v21.16b, #0\n\tmovi v22.16b, #0\n\tmovi v23.16b, #0\n\t"
        "movi v24.16b, #0\n\tmovi v25.16b, #0\n\tmovi v26.16b, #0\n\tmovi v27.16b, #0\n\t"
        "movi v28.16b, #0\n\tmovi v29.16b, #0\n\tmovi v30.16b, #0\n\tmovi v31.16b, #0"
        :
        :
        : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13", "v14", "v15", "v16",
          "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31",
          "memory");
#endif
}

#if defined(__i386__)
// xmm0-7 on i386, for functions compiled for SSE: the baseline i386 processor may lack the
// registers, so clear_vector_registers leaves them alone, and GCC refuses this elsewhere.
KESTRINE_ALWAYS_INLINE void clear_sse_registers() noexcept {
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7"
        :
        :
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
}
#endif

}  // namespace kestrine
