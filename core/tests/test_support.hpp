// What the core's tests share: the byte helpers (test_bytes.hpp), the list of known
// implementations and the suite base that runs once per implementation, and one fixture of keys
// and random inputs.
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
#include "test_bytes.hpp"

namespace kestrine::test {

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

}  // namespace kestrine::test
