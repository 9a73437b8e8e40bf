#include "ctr256.hpp"

#include <algorithm>

#include "contract.hpp"
#include "worker_pool.hpp"

namespace kestrine {
namespace {

// The position of the stream while a call runs; written back to the caller's bytes at the end.
struct Position {
    Counter128 counter;
    std::uint8_t& state;
};

using Path = void (*)(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                      Position& at, const Aes256Implementation& implementation);

// XORs `size` bytes with bytes `from`.. of K(counter); the block stays secret only here. The
// compilers vectorise the XOR, so the registers are cleared after it as the kernels do.
void xor_partial_block(const std::uint8_t* data, std::uint8_t* out, std::size_t size, std::size_t from,
                       const Aes256EncKey& key, const Counter128& counter, const Aes256Implementation& implementation) {
    alignas(16) std::uint8_t block[BLOCK_SIZE], keystream[BLOCK_SIZE];
    counter.store(block);
    implementation.block.encrypt_block(block, keystream, key);
    for (std::size_t j = 0; j < size; ++j) out[j] = static_cast<std::uint8_t>(data[j] ^ keystream[from + j]);
    wipe_bytes(keystream, sizeof keystream);
    clear_vector_registers();
}

// The sequential transform; the preconditions hold.
void apply_sequential(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                      Position& at, const Aes256Implementation& implementation) {
    const std::size_t n = data.size();
    std::size_t i = 0;

    // Lead-in: finish the partly used block K(counter).
    if (at.state != 0) {
        const std::size_t take = std::min(n, BLOCK_SIZE - at.state);
        xor_partial_block(data.data(), out.data(), take, at.state, key, at.counter, implementation);
        i = take;
        at.state = static_cast<std::uint8_t>(at.state + take);
        if (at.state < BLOCK_SIZE) return;
        at.state = 0;
        at.counter.increment();
    }

    // Whole blocks, counter advanced by the kernel.
    if (const std::size_t blocks = (n - i) / BLOCK_SIZE) {
        implementation.ctr.apply(data.data() + i, out.data() + i, blocks, key, at.counter);
        i += blocks * BLOCK_SIZE;
    }

    // Tail: the block is only partly used, so counter keeps naming it.
    if (i < n) {
        xor_partial_block(data.data() + i, out.data() + i, n - i, 0, key, at.counter, implementation);
        at.state = static_cast<std::uint8_t>(n - i);
    }
}

// The lead-in and the tail on the calling thread, the whole blocks between them in chunks on
// the worker pool, each chunk with its own counter; the preconditions hold.
void apply_parallel(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                    Position& at, const Aes256Implementation& implementation) {
    const std::size_t n = data.size();
    const std::size_t lead = at.state != 0 ? std::min(n, BLOCK_SIZE - at.state) : 0;
    if (lead != 0) apply_sequential(data.first(lead), out.first(lead), key, at, implementation);
    if (at.state != 0) return;  // the data ended inside the lead-in block

    const std::size_t full = (n - lead) / BLOCK_SIZE * BLOCK_SIZE;
    const Counter128 base = at.counter;  // read-only while the loop runs
    parallel_for_chunks(full, CTR_CHUNK_SIZE, [&](std::size_t, std::size_t start, std::size_t size) {
        Counter128 chunk_counter = base.plus(start / BLOCK_SIZE);
        implementation.ctr.apply(data.data() + lead + start, out.data() + lead + start, size / BLOCK_SIZE, key,
                                 chunk_counter);
    });
    at.counter.add(full / BLOCK_SIZE);

    if (const std::size_t tail_at = lead + full; tail_at < n)
        apply_sequential(data.subspan(tail_at), out.subspan(tail_at), key, at, implementation);
}

// The two preconditions, checked before anything is written, then one path over the caller's
// position.
template <Path path>
void run_checked(std::span<const std::uint8_t> data, std::span<std::uint8_t> out, const Aes256EncKey& key,
                 std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                 const Aes256Implementation& implementation) {
    KESTRINE_REQUIRE(data.size() == out.size(), "Source and destination lengths must match (%zu and %zu)", data.size(),
                     out.size());
    KESTRINE_REQUIRE(state < BLOCK_SIZE, "State must be in 0..%zu, got %u", BLOCK_SIZE, unsigned{state});
    if (data.empty()) return;
    Position at{Counter128::load(counter), state};
    path(data, out, key, at, implementation);
    at.counter.store(counter);
}

}  // namespace

void ctr256_apply_span(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                       std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                       std::span<std::uint8_t> out, const Aes256Implementation& implementation) {
    if (data.size() < CTR_PARALLEL_THRESHOLD)
        run_checked<apply_sequential>(data, out, key, counter, state, implementation);
    else
        run_checked<apply_parallel>(data, out, key, counter, state, implementation);
}

void ctr256_apply_sequential(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                             std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                             std::span<std::uint8_t> out, const Aes256Implementation& implementation) {
    run_checked<apply_sequential>(data, out, key, counter, state, implementation);
}

void ctr256_apply_parallel(std::span<const std::uint8_t> data, const Aes256EncKey& key,
                           std::span<std::uint8_t, CTR_COUNTER_SIZE> counter, std::uint8_t& state,
                           std::span<std::uint8_t> out, const Aes256Implementation& implementation) {
    run_checked<apply_parallel>(data, out, key, counter, state, implementation);
}

}  // namespace kestrine
