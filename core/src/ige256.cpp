#include "ige256.hpp"

#include "aes256_implementation.hpp"
#include "contract.hpp"

namespace kestrine {
namespace {

// Returns the number of blocks, or 0 when there is nothing to do.
std::size_t checked_blocks(std::size_t input_size, std::size_t output_size) {
    KESTRINE_REQUIRE(input_size == output_size,
                     "Source and destination lengths must match (%zu and %zu)", input_size,
                     output_size);
    if (input_size == 0) return 0;
    KESTRINE_REQUIRE(input_size % BLOCK_SIZE == 0, "Data length must be a multiple of %zu bytes, got %zu",
                     BLOCK_SIZE, input_size);
    return input_size / BLOCK_SIZE;
}

}  // namespace

void ige256_encrypt_span(std::span<const std::uint8_t> input, const Aes256EncKey& key,
                         std::uint8_t (&iv)[IGE_IV_SIZE], std::span<std::uint8_t> output) {
    if (const std::size_t blocks = checked_blocks(input.size(), output.size()))
        aes256_implementation().ige_encrypt(input.data(), output.data(), blocks, key, iv);
}

void ige256_decrypt_span(std::span<const std::uint8_t> input, const Aes256DecKey& key,
                         std::uint8_t (&iv)[IGE_IV_SIZE], std::span<std::uint8_t> output) {
    if (const std::size_t blocks = checked_blocks(input.size(), output.size()))
        aes256_implementation().ige_decrypt(input.data(), output.data(), blocks, key, iv);
}

}  // namespace kestrine
