// AES-256 in CBC mode (NIST SP 800-38A), without padding.
//
// iv is the 16-byte chaining value: on entry the initialisation vector or the last ciphertext
// block of the data before; after a non-empty call, the last ciphertext block of this call.
// Lengths are whole blocks and the output has the input's length; an empty call changes
// nothing. The output must not overlap the input. Every call runs on the implementation given
// (the one chosen for the process unless a test asks for another).
//
// Encryption is one serial chain on the calling thread. Decryption of CBC_PARALLEL_THRESHOLD
// bytes or more is cut into CBC_CHUNK_SIZE chunks that the worker pool decrypts at the same
// time, each chunk chained from the ciphertext block before it; the output is the same.
//
// Broken preconditions are contract faults raised before anything is written: an output whose
// length differs from the input's, a partial final block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "aes256.hpp"
#include "aes256_implementation.hpp"

namespace kestrine {

inline constexpr std::size_t CBC_IV_SIZE = CbcChain::extent;
inline constexpr std::size_t CBC_PARALLEL_THRESHOLD = 262144;
inline constexpr std::size_t CBC_CHUNK_SIZE = 65536;

void cbc256_encrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                         CbcChain iv, const Aes256Implementation& implementation = aes256_implementation());
void cbc256_decrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                         CbcChain iv, const Aes256Implementation& implementation = aes256_implementation());

// One contiguous run of blocks on the calling thread, from the given chaining value.
void cbc256_decrypt_sequential(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                               CbcChain iv, const Aes256Implementation& implementation = aes256_implementation());

}  // namespace kestrine
