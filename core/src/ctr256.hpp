// AES-256 in counter mode, from any byte position of the stream.
//
// The position is (counter, state): counter is a 16-byte big-endian number, incremented
// modulo 2^128 with carries through all 16 bytes; state (0-15) is how many bytes of the
// keystream block K(counter) are already used. Processing n bytes from (c, s) XORs the data
// with bytes s.. of K(c), K(c+1), ... and leaves the position at
// (c + floor((s + n) / 16) mod 2^128, (s + n) mod 16): a call that ends inside a block leaves
// counter naming that block. The same call encrypts and decrypts.
//
// ctr256_apply_span checks, before writing anything, that data and out have the same length
// and that state is below 16. Inputs of CTR_PARALLEL_THRESHOLD bytes or more are cut into
// CTR_CHUNK_SIZE chunks run on the worker pool; the result is the same as the sequential one.
// Every call runs on the implementation given (the one chosen for the process unless a test
// asks for another).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "aes256.hpp"
#include "aes256_implementation.hpp"
#include "counter128.hpp"

namespace kestrine {

inline constexpr std::size_t CTR_COUNTER_SIZE = Counter128::SIZE;
inline constexpr std::size_t CTR_PARALLEL_THRESHOLD = 262144;
inline constexpr std::size_t CTR_CHUNK_SIZE = 65536;

void ctr256_apply_span(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                       std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                       std::span<std::uint8_t> out,
                       const Aes256Implementation& implementation = aes256_implementation());

// The same on the calling thread, whatever the length, with the same two checks.
void ctr256_apply_sequential(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                             std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                             std::span<std::uint8_t> out,
                             const Aes256Implementation& implementation = aes256_implementation());

// The chunked path over the worker pool, with the same checks; ctr256_apply_span takes it
// from CTR_PARALLEL_THRESHOLD bytes on, but any length gives the sequential result.
void ctr256_apply_parallel(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                           std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                           std::span<std::uint8_t> out,
                           const Aes256Implementation& implementation = aes256_implementation());

}  // namespace kestrine
