// Helpers shared by the core's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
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

inline std::vector<const Aes256Implementation*> implementations() {
    const auto all = aes256_implementations();
    return {all.begin(), all.end()};
}

inline std::string implementation_name(const ::testing::TestParamInfo<const Aes256Implementation*>& info) {
    return info.param->name;
}

}  // namespace kestrine::test
