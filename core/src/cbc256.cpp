#include "cbc256.hpp"

#include "contract.hpp"

namespace kestrine {

void cbc256_encrypt_span(std::span<const std::uint8_t>, std::span<std::uint8_t>, const Aes256EncKey&,
                         std::uint8_t (&)[CBC_IV_SIZE]) {
    throw ContractFault("not built yet");
}

void cbc256_decrypt_span(std::span<const std::uint8_t>, std::span<std::uint8_t>, const Aes256DecKey&,
                         std::uint8_t (&)[CBC_IV_SIZE]) {
    throw ContractFault("not built yet");
}

}  // namespace kestrine
