// Ige256: one block-aligned IGE stream processed in chunks, with one chaining value shared by
// encrypt and decrypt.
#include <cstring>

#include "classes.hpp"
#include "ige256.hpp"
#include "stream.hpp"

namespace kestrine::binding {
namespace {

struct Ige256 {
    struct Chain {
        std::uint8_t iv[IGE_IV_SIZE];
    };

    Aes256EncKey enc_key;
    Aes256DecKey dec_key;
    Chain chain;

    Ige256(std::span<const std::uint8_t, AES256_KEY_SIZE> key, std::span<const std::uint8_t, IGE_IV_SIZE> iv) {
        expand_enc_key(key, enc_key);
        expand_dec_key(key, dec_key);
        std::memcpy(chain.iv, iv.data(), IGE_IV_SIZE);
    }
    // The encryption schedule is wiped first; the members' own destructors, which run afterwards
    // in reverse order, find both already zero.
    ~Ige256() {
        wipe(enc_key);
        wipe(dec_key);
    }
    Ige256(const Ige256&) = default;

    static void encrypt(const Ige256& self, InputSpan data, Chain& chain, OutputSpan out) {
        ige256_encrypt_span(data, self.enc_key, chain.iv, out);
    }
    static void decrypt(const Ige256& self, InputSpan data, Chain& chain, OutputSpan out) {
        ige256_decrypt_span(data, self.dec_key, chain.iv, out);
    }
};

constexpr StreamMethod<Ige256> METHODS[] = {
    {"encrypt", Ige256::encrypt, R"(Encrypt the next block-aligned chunk with AES-256-IGE.

Args:
    data: Plaintext bytes. Length must be a multiple of 16 bytes.

Returns:
    The encrypted ciphertext chunk as `bytes`.

Raises:
    ValueError: If `data` is not block-aligned.)"},
    {"decrypt", Ige256::decrypt, R"(Decrypt the next block-aligned chunk with AES-256-IGE.

Args:
    data: Ciphertext bytes. Length must be a multiple of 16 bytes.

Returns:
    The decrypted plaintext chunk as `bytes`.

Raises:
    ValueError: If `data` is not block-aligned.)"},
};

constexpr StreamClass<Ige256> IGE256 = {
    .name = "Ige256",
    .iv_size = IGE_IV_SIZE,
    .method_data = MethodData::whole_blocks,
    .help = R"(Stateful AES-256-IGE stream cipher.

The object preserves the evolving IGE chaining state between `encrypt()`
or `decrypt()` calls, allowing incremental processing of a single logical
block-aligned stream. The AES key schedules are expanded once at construction
and reused for all subsequent operations.)",
    .methods = METHODS,
};

}  // namespace

PyTypeObject* ige256_class() { return StreamType<IGE256>::type(); }

}  // namespace kestrine::binding
