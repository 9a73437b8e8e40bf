// Internal to the x86-64 implementations: the AES-NI functions that the VAES implementation
// shares, since wider registers do nothing for key expansion, single blocks or a serial chain.
//
// Nothing here checks the processor: calling any of these functions where the switch would
// not have chosen them ends in an illegal-instruction fault.
#pragma once

#include "platform.hpp"

#if defined(KESTRINE_X86_64)

#include <cstddef>
#include <cstdint>
#include <span>

#include "aes256_implementation.hpp"

namespace kestrine::x86::aesni {

void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out);
void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out);
void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key);
void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key);
void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                 IgeChain iv);
void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                 IgeChain iv);
void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                 CbcChain iv);

inline constexpr BlockCipher BLOCK_CIPHER{
    .expand_enc_key = expand_enc_key,
    .expand_dec_key = expand_dec_key,
    .encrypt_block = encrypt_block,
    .decrypt_block = decrypt_block,
};

inline constexpr IgeKernels IGE{.encrypt = ige_encrypt, .decrypt = ige_decrypt};

}  // namespace kestrine::x86::aesni

#endif
