#include "cbc256.hpp"

#include <algorithm>

#include "block_modes.hpp"
#include "worker_pool.hpp"

namespace kestrine {

void cbc256_encrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                         CbcChain iv, const Aes256Implementation& implementation) {
    if (const std::size_t blocks = checked_blocks(data.size(), out.size()))
        implementation.cbc.encrypt(data.data(), out.data(), blocks, key, iv);
}

void cbc256_decrypt_sequential(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                               CbcChain iv, const Aes256Implementation& implementation) {
    if (const std::size_t blocks = checked_blocks(data.size(), out.size()))
        implementation.cbc.decrypt(data.data(), out.data(), blocks, key, iv);
}

void cbc256_decrypt_span(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256DecKey& key,
                         CbcChain iv, const Aes256Implementation& implementation) {
    const std::size_t blocks = checked_blocks(data.size(), out.size());
    const std::size_t n = blocks * BLOCK_SIZE;
    if (n < CBC_PARALLEL_THRESHOLD) {
        if (blocks != 0) implementation.cbc.decrypt(data.data(), out.data(), blocks, key, iv);
        return;
    }

    // Chunk i > 0 chains from the ciphertext block before it, so chunks are independent; the
    // caller's iv is only read (for chunk 0) until the loop has returned.
    parallel_for_chunks(n, CBC_CHUNK_SIZE, [&](std::size_t i, std::size_t start, std::size_t size) {
        KESTRINE_REQUIRE(i == 0 || start >= BLOCK_SIZE, "Chunk %zu has no block before it", i);
        std::uint8_t chain[CBC_IV_SIZE];
        const std::uint8_t* from = i == 0 ? iv.data() : data.data() + start - BLOCK_SIZE;
        std::copy(from, from + CBC_IV_SIZE, chain);
        implementation.cbc.decrypt(data.data() + start, out.data() + start, size / BLOCK_SIZE, key, CbcChain(chain));
    });
    std::copy(data.end() - BLOCK_SIZE, data.end(), iv.begin());
}

}  // namespace kestrine
