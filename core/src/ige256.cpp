#include "ige256.hpp"

#include "aes256_implementation.hpp"
#include "block_modes.hpp"

namespace kestrine {

void ige256_encrypt_span(std::span<const std::uint8_t> input, const Aes256EncKey& key, std::uint8_t (&iv)[IGE_IV_SIZE],
                         std::span<std::uint8_t> output) {
    if (const std::size_t blocks = checked_blocks(input.size(), output.size()))
        aes256_implementation().ige_encrypt(input.data(), output.data(), blocks, key, iv);
}

void ige256_decrypt_span(std::span<const std::uint8_t> input, const Aes256DecKey& key, std::uint8_t (&iv)[IGE_IV_SIZE],
                         std::span<std::uint8_t> output) {
    if (const std::size_t blocks = checked_blocks(input.size(), output.size()))
        aes256_implementation().ige_decrypt(input.data(), output.data(), blocks, key, iv);
}

}  // namespace kestrine
