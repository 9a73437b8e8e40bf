// The one place that decides which AES implementation runs: once per process, fastest first.
#include "aes256_implementation.hpp"

#include <array>
#include <cstddef>
#include <iterator>

namespace kestrine {

// Each finder lives in its implementation's file and returns the implementation, or nullptr
// where this processor (or the operating system) lacks what it needs and on other
// architectures.
const Aes256Implementation* find_x86_vaes();
const Aes256Implementation* find_x86_aesni();

namespace {

using Finder = const Aes256Implementation* (*)();

// Fastest first; the portable implementation runs everywhere, so it comes last.
constexpr Finder CANDIDATES[] = {
    find_x86_vaes,
    find_x86_aesni,
    [] { return &aes256_portable(); },
};

struct Available {
    std::array<const Aes256Implementation*, std::size(CANDIDATES)> list{};
    std::size_t count = 0;

    Available() {
        for (const Finder find : CANDIDATES)
            if (const Aes256Implementation* found = find()) list[count++] = found;
    }
};

const Available& available() {
    static const Available instance;
    return instance;
}

}  // namespace

std::span<const Aes256Implementation* const> aes256_implementations() {
    const Available& a = available();
    return {a.list.data(), a.count};
}

const Aes256Implementation* aes256_implementation_named(std::string_view name) {
    for (const Aes256Implementation* candidate : aes256_implementations())
        if (name == candidate->name) return candidate;
    return nullptr;
}

const Aes256Implementation& aes256_implementation() {
    static const Aes256Implementation& chosen = *aes256_implementations().front();
    return chosen;
}

}  // namespace kestrine
