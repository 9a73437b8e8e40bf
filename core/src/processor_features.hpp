// What this processor and its operating system let the implementations use: queried once per
// process through the platform layer, and the only place that asks.
#pragma once

namespace kestrine {

struct ProcessorFeatures {
    bool x86_aesni = false;  // AES-NI, SSSE3 and SSE4.1
    bool x86_vaes = false;   // all of the above, VAES and AVX2, with ymm state saved by the OS
    bool arm_aes = false;    // the ARMv8 AES instructions, as the OS reports them
    // A vector unit that shuffles bytes by a register of indices: SSSE3 on x86 (64-bit and
    // i386), NEON on ARM (always there on aarch64), AltiVec on 64-bit POWER, the vector
    // facility on s390x, as the OS reports it.
    bool vector_permute = false;
};

const ProcessorFeatures& processor_features();

}  // namespace kestrine
