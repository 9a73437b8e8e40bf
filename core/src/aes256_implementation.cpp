// The one place that decides which AES implementation runs: once per process, fastest first.
//
// A build configured with KESTRINE_IMPLEMENTATION_FROM_ENV (a test seam, never in a release)
// runs the implementation that the environment variable KESTRINE_IMPLEMENTATION names instead;
// a name this processor cannot run is a ContractFault naming the value and the implementations
// available, never a quiet fallback. Other builds ignore the variable.
#include "aes256_implementation.hpp"

#include <cstddef>
#include <iterator>
#include <tuple>

#if defined(KESTRINE_IMPLEMENTATION_FROM_ENV)
#include <cstdlib>
#include <cstring>

#include "contract.hpp"
#endif

namespace kestrine {

// Each finder lives in its implementation's file and returns the implementation where the
// features allow it, else nullptr; on other architectures always nullptr.
const Aes256Implementation* find_x86_vaes(const ProcessorFeatures& features);
const Aes256Implementation* find_x86_aesni(const ProcessorFeatures& features);
const Aes256Implementation* find_armv8_aes(const ProcessorFeatures& features);
const Aes256Implementation* find_vperm(const ProcessorFeatures& features);

namespace {

using Finder = const Aes256Implementation* (*)(const ProcessorFeatures&);

// Fastest first; the portable implementation runs everywhere, so it comes last. vperm comes
// before it for its timing, not its speed: the portable tables leak through the cache.
constexpr Finder CANDIDATES[] = {
    find_x86_vaes,
    find_x86_aesni,
    find_armv8_aes,
    find_vperm,
    [](const ProcessorFeatures&) { return &aes256_portable(); },
};
static_assert(std::size(CANDIDATES) <= std::tuple_size_v<decltype(Aes256ImplementationList::slots)>);

const Aes256ImplementationList& available() {
    static const Aes256ImplementationList list = aes256_implementations_for(processor_features());
    return list;
}

}  // namespace

Aes256ImplementationList aes256_implementations_for(const ProcessorFeatures& features) {
    Aes256ImplementationList list;
    for (const Finder find : CANDIDATES)
        if (const Aes256Implementation* found = find(features)) list.slots[list.count++] = found;
    return list;
}

std::span<const Aes256Implementation* const> aes256_implementations() { return available().all(); }

const Aes256Implementation* aes256_implementation_named(std::string_view name) {
    for (const Aes256Implementation* candidate : aes256_implementations())
        if (name == candidate->name) return candidate;
    return nullptr;
}

namespace {

const Aes256Implementation& choose() {
#if defined(KESTRINE_IMPLEMENTATION_FROM_ENV)
    if (const char* requested = std::getenv("KESTRINE_IMPLEMENTATION")) {
        if (const Aes256Implementation* found = aes256_implementation_named(requested)) return *found;
        char names[64] = "";
        for (const Aes256Implementation* candidate : aes256_implementations()) {
            if (names[0] != '\0') std::strncat(names, ", ", sizeof names - std::strlen(names) - 1);
            std::strncat(names, candidate->name, sizeof names - std::strlen(names) - 1);
        }
        throw ContractFault("KESTRINE_IMPLEMENTATION is '%.24s'; this processor runs: %s", requested, names);
    }
#endif
    return *aes256_implementations().front();
}

}  // namespace

// A failed choice leaves the static unset, so every later call fails the same way.
const Aes256Implementation& aes256_implementation() {
    static const Aes256Implementation& chosen = choose();
    return chosen;
}

}  // namespace kestrine
