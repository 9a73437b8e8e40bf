#include "processor_features.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kestrine {
namespace {

#if defined(__x86_64__)

// XCR0: which register state the operating system saves on a context switch.
std::uint64_t read_xcr0() {
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0u));
    return (std::uint64_t{edx} << 32) | eax;
}

ProcessorFeatures query() {
    ProcessorFeatures found;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
    found.x86_aesni = (ecx & bit_AES) != 0 && (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    // A CPU flag alone is not enough for ymm registers: the OS must save their upper halves
    // (XCR0 bit 1 XMM state, bit 2 YMM state), which xgetbv reports only with OSXSAVE.
    if (!found.x86_aesni || !avx || !osxsave || (read_xcr0() & 0x6) != 0x6) return found;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
    found.x86_vaes = (ebx & bit_AVX2) != 0 && (ecx & bit_VAES) != 0;
    return found;
}

#else

ProcessorFeatures query() { return {}; }

#endif

}  // namespace

const ProcessorFeatures& processor_features() {
    static const ProcessorFeatures features = query();
    return features;
}

}  // namespace kestrine
