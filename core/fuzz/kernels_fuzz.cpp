// libFuzzer target: every implementation this processor runs against the references, kernel by
// kernel, on fuzzer-chosen keys, data, counts and counters (kernels_fuzz.hpp). A difference
// aborts, and libFuzzer keeps the input. `make core-fuzz` builds and runs it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kernels_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (const std::string difference = kestrine::fuzz::check(data, size); !difference.empty()) {
        std::fprintf(stderr, "kernels differ: %s\n", difference.c_str());
        std::abort();
    }
    return 0;
}
