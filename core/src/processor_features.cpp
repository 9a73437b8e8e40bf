#include "processor_features.hpp"

#include <cstdint>

#include "platform.hpp"

namespace kestrine {
namespace {

#if defined(KESTRINE_X86_64) || defined(__i386__)

// CPUID bits (Intel SDM vol. 2A, CPUID): leaf 1 ECX, leaf 7 subleaf 0 EBX and ECX.
constexpr std::uint32_t LEAF1_ECX_SSSE3 = 1u << 9, LEAF1_ECX_SSE4_1 = 1u << 19, LEAF1_ECX_AES = 1u << 25,
                        LEAF1_ECX_OSXSAVE = 1u << 27, LEAF1_ECX_AVX = 1u << 28;
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1u << 5, LEAF7_ECX_VAES = 1u << 9;

#endif

#if defined(KESTRINE_X86_64)

ProcessorFeatures query() {
    ProcessorFeatures found;
    const platform::CpuidRegisters leaf1 = platform::x86_cpuid(1, 0);
    const auto has = [](std::uint32_t reg, std::uint32_t bits) { return (reg & bits) == bits; };
    found.vector_permute = has(leaf1.ecx, LEAF1_ECX_SSSE3);
    found.x86_aesni = has(leaf1.ecx, LEAF1_ECX_AES | LEAF1_ECX_SSSE3 | LEAF1_ECX_SSE4_1);
    // A CPU flag alone is not enough for ymm registers: the OS must save their upper halves
    // (XCR0 bit 1 XMM state, bit 2 YMM state), which xgetbv reports only with OSXSAVE.
    if (!found.x86_aesni || !has(leaf1.ecx, LEAF1_ECX_AVX | LEAF1_ECX_OSXSAVE) || (platform::x86_xcr0() & 0x6) != 0x6)
        return found;
    const platform::CpuidRegisters leaf7 = platform::x86_cpuid(7, 0);
    found.x86_vaes = has(leaf7.ebx, LEAF7_EBX_AVX2) && has(leaf7.ecx, LEAF7_ECX_VAES);
    return found;
}

#elif defined(__i386__)

ProcessorFeatures query() { return {.vector_permute = (platform::x86_cpuid(1, 0).ecx & LEAF1_ECX_SSSE3) != 0}; }

#elif defined(__aarch64__)

ProcessorFeatures query() { return {.arm_aes = platform::arm_aes_reported(), .vector_permute = true}; }

#elif defined(__powerpc64__) && defined(__ALTIVEC__)

// Every processor that runs a build with AltiVec enabled has it (ppc64el's baseline is POWER8).
ProcessorFeatures query() { return {.vector_permute = true}; }

#elif (defined(__arm__) || defined(__s390x__)) && defined(__linux__)

ProcessorFeatures query() { return {.vector_permute = platform::vector_unit_reported()}; }

#else

ProcessorFeatures query() { return {}; }

#endif

}  // namespace

const ProcessorFeatures& processor_features() {
    static const ProcessorFeatures features = query();
    return features;
}

}  // namespace kestrine
