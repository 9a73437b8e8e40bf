// The precondition that IGE and CBC share: input and output spans of equal length, made of
// whole 16-byte blocks. Checked before anything is read or written.
#pragma once

#include <cstddef>

#include "aes256.hpp"
#include "contract.hpp"

namespace kestrine {

// The number of blocks in the spans, or a ContractFault.
inline std::size_t checked_blocks(std::size_t input_size, std::size_t output_size) {
    KESTRINE_REQUIRE(input_size == output_size, "Source and destination lengths must match (%zu and %zu)", input_size,
                     output_size);
    KESTRINE_REQUIRE(input_size % BLOCK_SIZE == 0, "Data length must be a multiple of %zu bytes, got %zu", BLOCK_SIZE,
                     input_size);
    return input_size / BLOCK_SIZE;
}

}  // namespace kestrine
