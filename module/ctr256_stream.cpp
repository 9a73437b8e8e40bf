// Ctr256: one CTR stream processed in pieces of any size.
#include <cstring>

#include "classes.hpp"
#include "ctr256.hpp"
#include "stream.hpp"

namespace kestrine::binding {
namespace {

struct Ctr256 {
    struct Chain {
        std::uint8_t counter[CTR_COUNTER_SIZE];
        std::uint8_t state;
    };

    Aes256EncKey schedule;
    Chain chain;

    Ctr256(std::span<const std::uint8_t, AES256_KEY_SIZE> key, std::span<const std::uint8_t, CTR_COUNTER_SIZE> iv)
        : chain{} {
        expand_enc_key(key, schedule);
        std::memcpy(chain.counter, iv.data(), CTR_COUNTER_SIZE);
    }

    static void update(const Ctr256& self, InputSpan data, Chain& chain, OutputSpan out) {
        ctr256_apply_span(data, self.schedule, chain.counter, chain.state, out);
    }
};

constexpr StreamMethod<Ctr256> METHODS[] = {
    {"update", Ctr256::update, R"(Encrypt or decrypt the next chunk of a CTR stream.

Args:
    data: The next plaintext or ciphertext chunk.

Returns:
    The processed chunk as `bytes`.

Notes:
    AES-CTR is symmetric, so the same method is used for encryption
    and decryption.)"},
};

constexpr StreamClass<Ctr256> CTR256 = {
    .name = "Ctr256",
    .iv_size = CTR_COUNTER_SIZE,
    .method_data = MethodData::any_length,
    .help = R"(Stateful AES-256-CTR stream cipher.

The object preserves the CTR counter and residual byte offset between
`update()` calls, allowing chunked encryption and decryption of a single
logical byte stream. The AES key schedule is expanded once at construction
and reused for all subsequent operations.)",
    .methods = METHODS,
};

}  // namespace

PyTypeObject* ctr256_class() { return StreamType<CTR256>::type(); }

}  // namespace kestrine::binding
