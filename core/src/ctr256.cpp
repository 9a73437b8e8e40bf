#include "ctr256.hpp"

#include <algorithm>

#include "aes256_implementation.hpp"
#include "contract.hpp"
#include "counter128.hpp"
#include "worker_pool.hpp"

namespace kestrine {
namespace {

constexpr std::uint64_t CTR_CHUNK_BLOCKS = CTR_CHUNK_SIZE / BLOCK_SIZE;

// The two preconditions, checked before anything is written.
void check_position(std::size_t data_size, std::size_t out_size, std::uint8_t state) {
    KESTRINE_REQUIRE(data_size == out_size, "Source and destination lengths must match (%zu and %zu)", data_size,
                     out_size);
    KESTRINE_REQUIRE(state < BLOCK_SIZE, "State must be in 0..%zu, got %u", BLOCK_SIZE, unsigned{state});
}

// XORs `size` bytes with bytes `from`.. of K(counter); the block stays secret only here.
void xor_partial_block(const std::uint8_t* data, std::uint8_t* out, std::size_t size, std::size_t from,
                       const Aes256EncKey& key, const std::uint8_t* counter) {
    std::uint8_t keystream[BLOCK_SIZE];
    encrypt_block(counter, keystream, key);
    for (std::size_t j = 0; j < size; ++j) out[j] = static_cast<std::uint8_t>(data[j] ^ keystream[from + j]);
    wipe_bytes(keystream, sizeof keystream);
}

}  // namespace

void ctr256_apply_span(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                       std::uint8_t (&counter)[CTR_COUNTER_SIZE], std::uint8_t& state, std::span<std::uint8_t> out) {
    check_position(data.size(), out.size(), state);
    if (data.empty()) return;
    if (data.size() < CTR_PARALLEL_THRESHOLD)
        ctr256_apply_sequential(data, key, counter, state, out);
    else
        ctr256_apply_parallel(data, key, counter, state, out);
}

void ctr256_apply_sequential(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                             std::uint8_t (&counter)[CTR_COUNTER_SIZE], std::uint8_t& state,
                             std::span<std::uint8_t> out) {
    check_position(data.size(), out.size(), state);
    const std::size_t n = data.size();
    std::size_t i = 0;

    // Lead-in: finish the partly used block K(counter).
    if (state != 0 && n != 0) {
        const std::size_t take = std::min(n, BLOCK_SIZE - state);
        xor_partial_block(data.data(), out.data(), take, state, key, counter);
        i = take;
        state = static_cast<std::uint8_t>(state + take);
        if (state < BLOCK_SIZE) return;
        state = 0;
        Counter128 next = Counter128::load(counter);
        next.increment();
        next.store(counter);
    }

    // Whole blocks, counter advanced by the kernel.
    if (const std::size_t blocks = (n - i) / BLOCK_SIZE) {
        aes256_implementation().ctr_xor(data.data() + i, out.data() + i, blocks, key, counter);
        i += blocks * BLOCK_SIZE;
    }

    // Tail: the block is only partly used, so counter keeps naming it.
    if (i < n) {
        xor_partial_block(data.data() + i, out.data() + i, n - i, 0, key, counter);
        state = static_cast<std::uint8_t>(n - i);
    }
}

void ctr256_apply_parallel(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                           std::uint8_t (&counter)[CTR_COUNTER_SIZE], std::uint8_t& state,
                           std::span<std::uint8_t> out) {
    check_position(data.size(), out.size(), state);
    const std::size_t n = data.size();

    const std::size_t lead = state != 0 ? std::min(n, BLOCK_SIZE - state) : 0;
    if (lead != 0) ctr256_apply_sequential(data.first(lead), key, counter, state, out.first(lead));
    if (state != 0) return;  // the data ended inside the lead-in block

    const std::size_t full = (n - lead) / BLOCK_SIZE * BLOCK_SIZE;
    const std::size_t chunks = (full + CTR_CHUNK_SIZE - 1) / CTR_CHUNK_SIZE;
    const Counter128 base = Counter128::load(counter);  // read-only while the loop runs
    const auto run_chunk = [&](std::size_t k) {
        const std::size_t offset = k * CTR_CHUNK_SIZE;
        const std::size_t size = std::min(CTR_CHUNK_SIZE, full - offset);
        std::uint8_t chunk_counter[CTR_COUNTER_SIZE];
        base.plus(CTR_CHUNK_BLOCKS * k).store(chunk_counter);
        std::uint8_t chunk_state = 0;
        ctr256_apply_sequential(data.subspan(lead + offset, size), key, chunk_counter, chunk_state,
                                out.subspan(lead + offset, size));
    };
    if (chunks != 0) parallel_for(chunks, run_chunk);
    base.plus(full / BLOCK_SIZE).store(counter);

    if (const std::size_t tail_at = lead + full; tail_at < n)
        ctr256_apply_sequential(data.subspan(tail_at), key, counter, state, out.subspan(tail_at));
}

}  // namespace kestrine
