// Internal to the x86-64 implementations and the switch in aes256_implementation.cpp.
//
// Nothing here checks the processor: calling any of these functions where the switch would
// not have chosen them ends in an illegal-instruction fault.
#pragma once

#if defined(__x86_64__)

#include <cstddef>
#include <cstdint>

#include "aes256_implementation.hpp"
#include "counter128.hpp"

namespace kestrine::x86 {

const Aes256Implementation& aesni_implementation();  // AES-NI, SSSE3, SSE4.1
const Aes256Implementation& vaes_implementation();   // additionally VAES, AVX2 and OS ymm state

// The AES-NI functions that the VAES table shares: wider registers do nothing for key
// expansion, single blocks or a serial chain.
namespace aesni {
void expand_enc_key(const std::uint8_t* key, Aes256EncKey& out);
void expand_dec_key(const std::uint8_t* key, Aes256DecKey& out);
void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key);
void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key);
void ige_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                 std::uint8_t* iv32);
void ige_decrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256DecKey& key,
                 std::uint8_t* iv32);
void cbc_encrypt(const std::uint8_t* input, std::uint8_t* output, std::size_t blocks, const Aes256EncKey& key,
                 std::uint8_t* iv16);
}  // namespace aesni

}  // namespace kestrine::x86

#endif
