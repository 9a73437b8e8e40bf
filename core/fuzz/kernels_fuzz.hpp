// The body of the kernels' fuzz target: one input decoded into a case, and every implementation
// this processor runs compared on it with the references, kernel by kernel. Shared by the
// libFuzzer target (kernels_fuzz.cpp) and the C++ tests, which replay the stored inputs.
//
// An input reads, in order (bytes past its end read as zero):
//   shape        bits 0-2: 1 to 4 put the counter just below a carry across 2^32, 2^64, 2^96 or
//                2^128, others leave it as given; bits 3-5: the size, 0 to 5 up to 63 blocks
//                (two batches of the widest kernel and more), 6 up to 255, 7 from 256 to 1023
//   blocks       the count, with a second byte for the largest size
//   below        where the carry falls: at the counter of block (below % (blocks + 1)) + 1,
//                counting from 0, so the run crosses it, ends on it or stops one block short
//   misaligned   input and output offsets past a 16-byte boundary (low and high nibble), then
//                one byte for the chaining value's
//   key          32 bytes
//   chain        32 bytes: IGE's chaining value; its first 16 are CBC's IV and CTR's counter
//   data         the first bytes of the data; the rest comes from a generator seeded with the
//                whole input, so that short inputs still make distinct blocks
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "aes256_implementation.hpp"
#include "test_bytes.hpp"
#include "test_kernels.hpp"
#include "test_references.hpp"

namespace kestrine::fuzz {

// The fuzzer's bytes read in order; past their end, zeros.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

    void take(std::uint8_t* out, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) out[j] = byte();
    }

    std::size_t left() const { return size_ - at_; }

private:
    const std::uint8_t* data_;
    std::size_t size_, at_ = 0;
};

// splitmix64: the data past the input's own bytes.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : state_(seed) {}

    std::uint64_t operator()() {
        std::uint64_t z = state_ += 0x9e3779b97f4a7c15;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t state_;
};

struct Case {
    std::array<std::uint8_t, AES256_KEY_SIZE> key;
    std::array<std::uint8_t, 32> chain;
    test::Bytes data;  // whole blocks
    test::Misalignment at;
};

// The counter as given, with the bits below 2^bits all ones less `below`: the counter of block
// `below` + 1 from there is the carry. The low 32 bits are all ones before the subtraction, so
// it never borrows from above them.
inline void put_below_carry(std::uint8_t* counter_bytes, unsigned bits, std::uint32_t below) {
    const std::span<std::uint8_t, Counter128::SIZE> bytes(counter_bytes, Counter128::SIZE);
    Counter128 counter = Counter128::load(bytes);
    counter.low |= bits >= 64 ? ~0ull : (1ull << bits) - 1;
    counter.high |= bits >= 128 ? ~0ull : bits > 64 ? (1ull << (bits - 64)) - 1 : 0;
    counter.low -= below;
    counter.store(bytes);
}

inline Case decode(const std::uint8_t* input, std::size_t size) {
    Reader r(input, size);
    Case c;
    const std::uint8_t shape = r.byte();
    std::size_t blocks = r.byte();
    if (const unsigned size_class = (shape >> 3) & 7; size_class < 6)
        blocks %= 64;
    else if (size_class == 7)
        blocks += 256 * (1 + r.byte() % 3);
    const auto below = static_cast<std::uint32_t>(r.byte() % (blocks + 1));
    const std::size_t misaligned = r.byte();
    c.at = {misaligned & 15, misaligned >> 4, r.byte() & 15u};
    r.take(c.key.data(), c.key.size());
    r.take(c.chain.data(), c.chain.size());
    if (const unsigned boundary = shape & 7; boundary >= 1 && boundary <= 4)
        put_below_carry(c.chain.data(), 32 * boundary, below);

    c.data.resize(16 * blocks);
    const std::size_t given = std::min(r.left(), c.data.size());
    r.take(c.data.data(), given);
    std::uint64_t seed = 0xcbf29ce484222325;  // FNV-1a over the whole input
    for (std::size_t j = 0; j < size; ++j) seed = (seed ^ input[j]) * 0x100000001b3;
    Generator generate(seed);
    test::fill_random(generate, c.data.data() + given, c.data.size() - given);
    return c;
}

// Every implementation against the portable one for the key expansions (the schedules are the
// same words everywhere) and the single blocks, and against test::REFERENCE for every kernel.
// What differs first, naming the implementation and the operation, or empty.
inline std::string check(const std::uint8_t* input, std::size_t size) {
    const Case c = decode(input, size);
    const test::Schedules expected_keys(aes256_portable(), c.key.data());
    std::uint8_t block[16] = {}, expected_encrypted[16], expected_decrypted[16];
    if (!c.data.empty()) std::memcpy(block, c.data.data(), 16);
    test::reference_encrypt_block(block, expected_encrypted, expected_keys.enc);
    test::reference_decrypt_block(block, expected_decrypted, expected_keys.dec);

    for (const Aes256Implementation* impl : aes256_implementations()) {
        const std::string name = impl->name;
        const test::Schedules keys(*impl, c.key.data());
        if (std::memcmp(keys.enc.w, expected_keys.enc.w, sizeof keys.enc.w) != 0)
            return name + " expand_enc_key differs";
        if (std::memcmp(keys.dec.w, expected_keys.dec.w, sizeof keys.dec.w) != 0)
            return name + " expand_dec_key differs";

        test::Guarded out(test::Bytes(16, 0x5A), c.at.output);  // stale bytes: all 16 must be written
        impl->block.encrypt_block(block, out.data(), keys.enc);
        if (!out.holds(expected_encrypted) || !out.guards_intact()) return name + " encrypt_block differs";
        impl->block.decrypt_block(block, out.data(), keys.dec);
        if (!out.holds(expected_decrypted) || !out.guards_intact()) return name + " decrypt_block differs";
    }

    for (const test::Kernel& kernel : test::KERNELS) {
        const test::KernelResult expected = test::reference_result(kernel, c.key.data(), c.data, c.chain.data());
        for (const Aes256Implementation* impl : aes256_implementations())
            if (const std::string difference =
                    test::kernel_difference(*impl, kernel, c.key.data(), c.data, c.chain.data(), c.at, expected);
                !difference.empty())
                return std::string(impl->name) + " " + kernel.name + ", " + std::to_string(c.data.size() / 16) +
                       " blocks: " + difference;
    }
    return {};
}

}  // namespace kestrine::fuzz
