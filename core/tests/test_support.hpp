// Helpers shared by the core's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "aes256_implementation.hpp"

namespace kestrine::test {

inline std::vector<std::uint8_t> hex_bytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex(const std::string& text) {
    const auto bytes = hex_bytes(text);
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data(), N);
    return out;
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
    };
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

}  // namespace kestrine::test
