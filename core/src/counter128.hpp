// A 128-bit counter block: 16 bytes read as one big-endian number, with all arithmetic modulo
// 2^128 (a carry runs through all 16 bytes, the carry out of the top byte is dropped).
//
// The CTR mode and every CTR kernel count with this one type; only its load and store see the
// byte order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kestrine {

struct Counter128 {
    static constexpr std::size_t SIZE = 16;

    std::uint64_t high = 0;  // bytes 0-7
    std::uint64_t low = 0;   // bytes 8-15

    static Counter128 load(std::span<const std::uint8_t, SIZE> bytes) noexcept {
        return {load_half(bytes.data()), load_half(bytes.data() + 8)};
    }

    void store(std::span<std::uint8_t, SIZE> bytes) const noexcept {
        store_half(bytes.data(), high);
        store_half(bytes.data() + 8, low);
    }

    void increment() noexcept { high += ++low == 0; }

    void add(std::uint64_t blocks) noexcept {
        const std::uint64_t before = low;
        low += blocks;
        high += low < before;
    }

    Counter128 plus(std::uint64_t blocks) const noexcept {
        Counter128 sum = *this;
        sum.add(blocks);
        return sum;
    }

    friend bool operator==(const Counter128&, const Counter128&) = default;

private:
    // One load or store and one byte swap: the compilers leave a loop of byte shifts as it is.
    static std::uint64_t load_half(const std::uint8_t* p) noexcept {
        std::uint64_t value;
        std::memcpy(&value, p, sizeof value);
        return std::endian::native == std::endian::little ? __builtin_bswap64(value) : value;
    }

    static void store_half(std::uint8_t* p, std::uint64_t value) noexcept {
        if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
        std::memcpy(p, &value, sizeof value);
    }
};

}  // namespace kestrine
