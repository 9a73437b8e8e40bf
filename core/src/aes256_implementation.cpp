// The one place that decides which AES implementation runs: once per process, fastest first.
//
// Each architecture has its own detection block below; an implementation for another
// instruction set (ARMv8 Crypto Extensions, say) gets a block of its own beside the x86-64
// one, an entry point in aes256_implementation.hpp and a place in the candidate list.
#include "aes256_implementation.hpp"

#if defined(__x86_64__)
#include <cpuid.h>

#include "aes256_x86.hpp"
#endif

namespace kestrine {

#if defined(__x86_64__)

namespace {

struct X86Features {
    bool aesni = false;
    bool vaes = false;
};

// XCR0: which register state the operating system saves on a context switch.
std::uint64_t read_xcr0() {
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0u));
    return (std::uint64_t{edx} << 32) | eax;
}

X86Features detect_x86() {
    X86Features found;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
    found.aesni = (ecx & bit_AES) != 0 && (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    // A CPU flag alone is not enough for ymm registers: the OS must save their upper halves
    // (XCR0 bit 1 XMM state, bit 2 YMM state), which xgetbv reports only with OSXSAVE.
    if (!found.aesni || !avx || !osxsave || (read_xcr0() & 0x6) != 0x6) return found;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
    found.vaes = (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
    return found;
}

const X86Features& x86_features() {
    static const X86Features features = detect_x86();
    return features;
}

}  // namespace

const Aes256Implementation* aes256_x86_aesni() { return x86_features().aesni ? &x86::aesni_implementation() : nullptr; }

const Aes256Implementation* aes256_x86_vaes() { return x86_features().vaes ? &x86::vaes_implementation() : nullptr; }

#else

const Aes256Implementation* aes256_x86_aesni() { return nullptr; }
const Aes256Implementation* aes256_x86_vaes() { return nullptr; }

#endif

namespace {

struct Available {
    const Aes256Implementation* list[3];
    std::size_t count = 0;

    Available() {
        for (const Aes256Implementation* candidate : {aes256_x86_vaes(), aes256_x86_aesni()})
            if (candidate != nullptr) list[count++] = candidate;
        list[count++] = &aes256_portable();
    }
};

const Available& available() {
    static const Available instance;
    return instance;
}

}  // namespace

std::span<const Aes256Implementation* const> aes256_implementations() {
    const Available& a = available();
    return {a.list, a.count};
}

const Aes256Implementation& aes256_implementation() {
    static const Aes256Implementation& chosen = *available().list[0];
    return chosen;
}

}  // namespace kestrine
