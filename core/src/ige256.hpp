// AES-256 in IGE mode over whole 16-byte blocks.
//
// iv is the 32-byte chaining value: bytes 0-15 the previous ciphertext block (C0 at the start
// of a stream), bytes 16-31 the previous plaintext block (P0). Both directions leave
// (last ciphertext block, last plaintext block) in it, so a stream cut into block-aligned
// chunks and processed call by call, each handed the iv the previous call left, gives the
// output of one call over the whole stream.
//
//   encryption  C_i = E(P_i ^ C_{i-1}) ^ P_{i-1}
//   decryption  P_i = D(C_i ^ P_{i-1}) ^ C_{i-1}
//
// Contract, checked in this order before anything is read or written: input and output have
// the same length ("Source and destination lengths must match"); an empty input returns at
// once; the length is a multiple of 16. The output must not overlap the input. IGE is
// strictly sequential and runs on the calling thread, on the implementation given (the one
// chosen for the process unless a test asks for another).
#pragma once

#include <cstdint>
#include <span>

#include "aes256.hpp"
#include "aes256_implementation.hpp"

namespace kestrine {

inline constexpr std::size_t IGE_IV_SIZE = IgeChain::extent;

void ige256_encrypt_span(std::span<const std::uint8_t> input, const Aes256EncKey& key, IgeChain iv,
                         std::span<std::uint8_t> output,
                         const Aes256Implementation& implementation = aes256_implementation());
void ige256_decrypt_span(std::span<const std::uint8_t> input, const Aes256DecKey& key, IgeChain iv,
                         std::span<std::uint8_t> output,
                         const Aes256Implementation& implementation = aes256_implementation());

}  // namespace kestrine
