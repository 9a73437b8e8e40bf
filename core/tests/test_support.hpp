// What the core's tests share: byte helpers, the list of known implementations and the suite
// base that runs once per implementation, one fixture of keys and random inputs, and buffers
// with guard bytes around them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aes256.hpp"
#include "aes256_implementation.hpp"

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

// Every implementation the core has, whether or not this processor can run it, so that a
// hardware implementation shows up in every run: tested, or reported as skipped.
struct KnownImplementation {
    const char* name;
    const char* needs;  // what a processor must offer to run it

    // nullptr where this processor cannot run it.
    const Aes256Implementation* find() const { return aes256_implementation_named(name); }
};

inline std::vector<KnownImplementation> known_implementations() {
    return {
        {"portable", "nothing"},
        {"aesni", "x86-64 with AES-NI, SSSE3 and SSE4.1"},
        {"vaes", "x86-64 with AES-NI, VAES and AVX2, and ymm state enabled by the OS"},
        {"armv8_aes", "aarch64 (little-endian) with the ARMv8 AES instructions, reported by the OS"},
    };
}

// What aes256_implementation() must be: the fastest available, unless this build honours
// KESTRINE_IMPLEMENTATION and the variable is set.
inline const Aes256Implementation* expected_choice() {
#if defined(KESTRINE_IMPLEMENTATION_FROM_ENV)
    if (const char* forced = std::getenv("KESTRINE_IMPLEMENTATION")) return aes256_implementation_named(forced);
#endif
    return aes256_implementations().front();
}

// Test failures name the implementation instead of dumping the struct's bytes.
inline void PrintTo(const KnownImplementation& known, std::ostream* os) { *os << known.name; }

inline std::string known_name(const ::testing::TestParamInfo<KnownImplementation>& info) { return info.param.name; }

// Base of the suites run once per known implementation. SetUp skips, visibly and with the
// reason, the implementations this processor cannot run.
class ImplementationTest : public ::testing::TestWithParam<KnownImplementation> {
protected:
    void SetUp() override {
        implementation_ = GetParam().find();
        if (implementation_ == nullptr)
            GTEST_SKIP() << GetParam().name << " needs " << GetParam().needs << "; this processor lacks it";
    }

    const Aes256Implementation& impl() const { return *implementation_; }

private:
    const Aes256Implementation* implementation_ = nullptr;
};

#define KESTRINE_FOR_EVERY_IMPLEMENTATION(Suite)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Implementations, Suite, ::testing::ValuesIn(::kestrine::test::known_implementations()), \
                             ::kestrine::test::known_name)

// A random key with both schedules, and random inputs from the same seed. The schedules come
// from the portable implementation; every implementation expands to the same words.
struct CipherFixture {
    std::mt19937_64 rng;
    std::array<std::uint8_t, AES256_KEY_SIZE> key;
    Aes256EncKey enc;
    Aes256DecKey dec;

    explicit CipherFixture(unsigned seed) : rng(seed), key(random_array<AES256_KEY_SIZE>()) {
        aes256_portable().block.expand_enc_key(key, enc);
        aes256_portable().block.expand_dec_key(key, dec);
    }

    Bytes random_bytes(std::size_t n) {
        Bytes b(n);
        fill_random(rng, b.data(), n);
        return b;
    }

    template <std::size_t N>
    std::array<std::uint8_t, N> random_array() {
        std::array<std::uint8_t, N> a;
        fill_random(rng, a.data(), N);
        return a;
    }
};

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
