// AES-256 in CBC mode (NIST SP 800-38A), without padding.
//
// iv is the 16-byte chaining value: on entry the initialisation vector or the last ciphertext
// block of the data before; after a non-empty call, the last ciphertext block of this call.
// Lengths are whole blocks and the output has the input's length; an empty call changes
// nothing. The output must not overlap the input.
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

namespace kestrine {

inline constexpr std::size_t CBC_IV_SIZE = 16;
inline constexpr std::size_t CBC_PARALLEL_THRESHOLD = 262144;
inline constexpr std::size_t CBC_CHUNK_SIZE = 65536;

void cbc256_encrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                         std::uint8_t (&iv)[CBC_IV_SIZE]);
void cbc256_decrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                         std::uint8_t (&iv)[CBC_IV_SIZE]);

// One contiguous run of blocks on the calling thread, from the given chaining value.
void cbc256_decrypt_sequential(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                               std::uint8_t (&iv)[CBC_IV_SIZE]);

}  // namespace kestrine
