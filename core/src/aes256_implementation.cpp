// The one place that decides which AES implementation runs: once per process, fastest first.
#include "aes256_implementation.hpp"

namespace kestrine {

const Aes256Implementation* aes256_x86_aesni() { return nullptr; }
const Aes256Implementation* aes256_x86_vaes() { return nullptr; }

namespace {

struct Available {
    const Aes256Implementation* list[3];
    std::size_t count = 0;

    Available() {
        for (const Aes256Implementation* candidate : {aes256_x86_vaes(), aes256_x86_aesni()})
            if (candidate != nullptr) list[count++] = candidate;
        list[count++] = &aes256_portable();
    }
};

const Available& available() {
    static const Available instance;
    return instance;
}

}  // namespace

std::span<const Aes256Implementation* const> aes256_implementations() {
    const Available& a = available();
    return {a.list, a.count};
}

const Aes256Implementation& aes256_implementation() {
    static const Aes256Implementation& chosen = *available().list[0];
    return chosen;
}

}  // namespace kestrine
