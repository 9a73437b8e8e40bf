// What this processor and its operating system let the implementations use: queried once per
// process through the platform layer, and the only place that asks.
#pragma once

namespace kestrine {

struct ProcessorFeatures {
    bool x86_aesni = false;  // AES-NI, SSSE3 and SSE4.1
    bool x86_vaes = false;   // all of the above, VAES and AVX2, with ymm state saved by the OS
    bool arm_aes = false;    // the ARMv8 AES instructions, as the OS reports them
};

const ProcessorFeatures& processor_features();

}  // namespace kestrine
