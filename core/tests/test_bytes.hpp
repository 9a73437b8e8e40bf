// Byte helpers of the core's tests and fuzz target, with no test framework: hex literals, random
// fill, and buffers with guard bytes around them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrine::test {

using Bytes = std::vector<std::uint8_t>;

// N bytes from 2N hex digits.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> hex(std::string_view digits) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = static_cast<std::uint8_t>(nibble(digits[2 * i]) << 4 | nibble(digits[2 * i + 1]));
    return out;
}

template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
    return Bytes(array.begin(), array.end());
}

template <class Rng>
void fill_random(Rng& rng, std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(rng());
}

// `size` bytes at a chosen misalignment, with guard bytes on both sides that no call may touch.
class Guarded {
public:
    static constexpr std::size_t GUARD = 64;
    static constexpr std::uint8_t FILL = 0xA5;

    Guarded(const std::uint8_t* content, std::size_t size, std::size_t misalign = 0)
        : bytes_(size + 2 * GUARD + 16, FILL), offset_(GUARD + misalign % 16), size_(size) {
        if (size != 0) std::memcpy(data(), content, size);
    }
    explicit Guarded(const Bytes& content, std::size_t misalign = 0)
        : Guarded(content.data(), content.size(), misalign) {}

    std::uint8_t* data() { return bytes_.data() + offset_; }
    std::span<std::uint8_t> span() { return {data(), size_}; }
    Bytes contents() const { return Bytes(bytes_.begin() + offset_, bytes_.begin() + offset_ + size_); }
    bool holds(const std::uint8_t* expected) const {
        return size_ == 0 || std::memcmp(bytes_.data() + offset_, expected, size_) == 0;
    }

    // The first guard byte that changed, as a message; empty when none did.
    std::string touched_guard() const {
        for (std::size_t i = 0; i < offset_; ++i)
            if (bytes_[i] != FILL) return "byte " + std::to_string(offset_ - i) + " before the buffer";
        for (std::size_t i = offset_ + size_; i < bytes_.size(); ++i)
            if (bytes_[i] != FILL) return "byte " + std::to_string(i - offset_ - size_) + " after the buffer";
        return {};
    }
    bool guards_intact() const { return touched_guard().empty(); }

private:
    Bytes bytes_;
    std::size_t offset_, size_;
};

}  // namespace kestrine::test
