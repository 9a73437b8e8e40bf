#include "ige256.hpp"

#include "block_modes.hpp"

namespace kestrine {

void ige256_encrypt_span(std::span<const std::uint8_t> input, const Aes256EncKey& key, IgeChain iv,
                         std::span<std::uint8_t> output, const Aes256Implementation& implementation) {
    if (const std::size_t blocks = checked_blocks(input.size(), output.size()))
        implementation.ige.encrypt(input.data(), output.data(), blocks, key, iv);
}

void ige256_decrypt_span(std::span<const std::uint8_t> input, const Aes256DecKey& key, IgeChain iv,
                         std::span<std::uint8_t> output, const Aes256Implementation& implementation) {
    if (const std::size_t blocks = checked_blocks(input.size(), output.size()))
        implementation.ige.decrypt(input.data(), output.data(), blocks, key, iv);
}

}  // namespace kestrine
