#include "cbc256.hpp"

#include <algorithm>

#include "aes256_implementation.hpp"
#include "block_modes.hpp"
#include "worker_pool.hpp"

namespace kestrine {

void cbc256_encrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                         std::uint8_t (&iv)[CBC_IV_SIZE]) {
    if (const std::size_t blocks = checked_blocks(data.size(), out.size()))
        aes256_implementation().cbc_encrypt(data.data(), out.data(), blocks, key, iv);
}

void cbc256_decrypt_sequential(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                               std::uint8_t (&iv)[CBC_IV_SIZE]) {
    if (const std::size_t blocks = checked_blocks(data.size(), out.size()))
        aes256_implementation().cbc_decrypt(data.data(), out.data(), blocks, key, iv);
}

void cbc256_decrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                         std::uint8_t (&iv)[CBC_IV_SIZE]) {
    const std::size_t n = checked_blocks(data.size(), out.size()) * BLOCK_SIZE;
    if (n < CBC_PARALLEL_THRESHOLD) {
        cbc256_decrypt_sequential(data, out, key, iv);
        return;
    }

    // Chunk i > 0 chains from the ciphertext block before it, so chunks are independent; the
    // caller's iv is only read (for chunk 0) until the loop has returned.
    const std::size_t chunks = (n + CBC_CHUNK_SIZE - 1) / CBC_CHUNK_SIZE;
    const auto run_chunk = [&](std::size_t i) {
        const std::size_t start = i * CBC_CHUNK_SIZE;
        KESTRINE_REQUIRE(start < n, "Chunk %zu starts at byte %zu, outside the %zu-byte input", i, start, n);
        const std::size_t size = std::min(CBC_CHUNK_SIZE, n - start);
        std::uint8_t chain[CBC_IV_SIZE];
        const std::uint8_t* from = i == 0 ? iv : data.data() + start - BLOCK_SIZE;
        std::copy(from, from + CBC_IV_SIZE, chain);
        cbc256_decrypt_sequential(data.subspan(start, size), out.subspan(start, size), key, chain);
    };
    parallel_for(chunks, run_chunk);
    std::copy(data.end() - BLOCK_SIZE, data.end(), iv);
}

}  // namespace kestrine
