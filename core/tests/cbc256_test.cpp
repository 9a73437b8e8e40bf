// CBC mode against the NIST vectors and a block-by-block reference built from the portable
// encrypt_block/decrypt_block, at lengths that cover the four-block groups, the parallel
// threshold and short last chunks; chaining across calls; and contract faults that leave the
// bytes around a short output untouched.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes256_implementation.hpp"
#include "cbc256.hpp"
#include "contract.hpp"
#include "test_support.hpp"

namespace kestrine {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A chaining value, passed to the core as the raw array it takes.
struct Iv {
    std::uint8_t b[16];
    bool operator==(const Iv&) const = default;
};

Iv iv_of(const std::array<std::uint8_t, 16>& bytes) {
    Iv iv;
    std::memcpy(iv.b, bytes.data(), 16);
    return iv;
}

Bytes reference_encrypt(const Bytes& plain, const Aes256EncKey& key, Iv iv) {
    Bytes out(plain.size());
    for (std::size_t p = 0; p < plain.size(); p += 16) {
        std::uint8_t x[16];
        for (int j = 0; j < 16; ++j) x[j] = plain[p + j] ^ iv.b[j];
        aes256_portable().block.encrypt_block(x, &out[p], key);
        std::memcpy(iv.b, &out[p], 16);
    }
    return out;
}

Bytes reference_decrypt(const Bytes& cipher, const Aes256DecKey& key, Iv iv) {
    Bytes out(cipher.size());
    for (std::size_t p = 0; p < cipher.size(); p += 16) {
        std::uint8_t d[16];
        aes256_portable().block.decrypt_block(&cipher[p], d, key);
        for (int j = 0; j < 16; ++j) out[p + j] = d[j] ^ iv.b[j];
        std::memcpy(iv.b, &cipher[p], 16);
    }
    return out;
}

Iv last_block(const Bytes& b) {
    Iv iv;
    std::memcpy(iv.b, b.data() + b.size() - 16, 16);
    return iv;
}

Bytes encrypt(const Bytes& plain, const Aes256EncKey& key, Iv& iv) {
    Bytes out(plain.size());
    cbc256_encrypt_span(plain, out, key, iv.b);
    return out;
}

Bytes decrypt(const Bytes& cipher, const Aes256DecKey& key, Iv& iv) {
    Bytes out(cipher.size());
    cbc256_decrypt_span(cipher, out, key, iv.b);
    return out;
}

struct CbcFixture {
    Aes256EncKey enc;
    Aes256DecKey dec;
    Iv iv;
    std::mt19937_64 rng;

    explicit CbcFixture(unsigned seed) : rng(seed) {
        std::uint8_t key_bytes[32];
        test::fill_random(rng, key_bytes, sizeof key_bytes);
        test::fill_random(rng, iv.b, sizeof iv.b);
        aes256_portable().block.expand_enc_key(std::span<const std::uint8_t, 32>(key_bytes), enc);
        aes256_portable().block.expand_dec_key(std::span<const std::uint8_t, 32>(key_bytes), dec);
    }
    Bytes random_bytes(std::size_t n) {
        Bytes b(n);
        test::fill_random(rng, b.data(), n);
        return b;
    }
};

TEST(Cbc256Span, NistSp800_38aCbcAes256) {
    // F.2.5 (encrypt) and F.2.6 (decrypt).
    const auto key = test::hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Aes256EncKey enc;
    Aes256DecKey dec;
    expand_enc_key(key, enc);
    expand_dec_key(key, dec);
    const Iv iv0 = iv_of(test::hex<16>("000102030405060708090a0b0c0d0e0f"));
    const Bytes plain = test::hex_bytes(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = test::hex_bytes(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    Iv iv = iv0;
    EXPECT_EQ(cipher, encrypt(plain, enc, iv));
    EXPECT_EQ(last_block(cipher), iv);
    iv = iv0;
    EXPECT_EQ(plain, decrypt(cipher, dec, iv));
    EXPECT_EQ(last_block(cipher), iv);
}

TEST(Cbc256Span, MatchesBlockByBlockReferenceAtEveryPathLength) {
    // 16 and 48: single blocks only; 64: one group; 80 and 112: a group and 1 or 3 blocks;
    // 262128: the largest sequential decryption; 262144: four chunks; 262160: a one-block
    // fifth chunk; 1 MiB + 3 blocks: sixteen chunks and a short seventeenth.
    CbcFixture f(1);
    for (std::size_t n : {0u, 16u, 48u, 64u, 80u, 112u, 262128u, 262144u, 262160u, 1048576u + 48u}) {
        const Bytes plain = f.random_bytes(n);
        const Bytes expected = reference_encrypt(plain, f.enc, f.iv);
        Iv iv = f.iv;
        const Bytes cipher = encrypt(plain, f.enc, iv);
        ASSERT_TRUE(cipher == expected) << "encrypt " << n;
        EXPECT_EQ(n == 0 ? f.iv : last_block(cipher), iv) << "encrypt " << n;

        iv = f.iv;
        ASSERT_TRUE(decrypt(cipher, f.dec, iv) == plain) << "decrypt " << n;
        EXPECT_EQ(n == 0 ? f.iv : last_block(cipher), iv) << "decrypt " << n;

        // Random ciphertext, so decryption is checked against the reference and not only
        // against encryption.
        const Bytes noise = f.random_bytes(n);
        iv = f.iv;
        ASSERT_TRUE(decrypt(noise, f.dec, iv) == reference_decrypt(noise, f.dec, f.iv)) << "decrypt noise " << n;
    }
}

TEST(Cbc256Span, StreamContinuesWithTheLastCiphertextBlockAsIv) {
    CbcFixture f(2);
    const Bytes plain = f.random_bytes(80 + 262144 + 16);
    Iv iv = f.iv;
    const Bytes whole = encrypt(plain, f.enc, iv);

    Iv enc_iv = f.iv, dec_iv = f.iv;
    std::size_t offset = 0;
    for (std::size_t size : {80u, 262144u, 16u}) {
        const Bytes piece(plain.begin() + offset, plain.begin() + offset + size);
        const Bytes cipher = encrypt(piece, f.enc, enc_iv);
        ASSERT_TRUE(std::equal(cipher.begin(), cipher.end(), whole.begin() + offset)) << offset;
        ASSERT_TRUE(decrypt(cipher, f.dec, dec_iv) == piece) << offset;
        offset += size;
    }
    EXPECT_EQ(iv, enc_iv);
    EXPECT_EQ(iv, dec_iv);
}

TEST(Cbc256Span, ContractFaultsNeverWritePastTheOutput) {
    // Each output span sits between guard bytes inside a larger buffer; a write past the
    // output's end (or before its start) would show in the guards.
    CbcFixture f(3);
    enum Op { Encrypt, Decrypt, DecryptSequential };
    struct Case {
        Op op;
        std::size_t in, out;
        const char* message;
    };
    const Case cases[] = {
        {Decrypt, 80, 64, "Source and destination lengths must match (80 and 64)"},
        {Decrypt, 80, 79, "Source and destination lengths must match (80 and 79)"},
        {Decrypt, 262160, 262144, "Source and destination lengths must match (262160 and 262144)"},
        {Decrypt, 262144, 262128, "Source and destination lengths must match (262144 and 262128)"},
        {Decrypt, 64, 80, "Source and destination lengths must match (64 and 80)"},
        {Decrypt, 0, 16, "Source and destination lengths must match (0 and 16)"},
        {Decrypt, 8, 8, "Data length must be a multiple of 16 bytes, got 8"},
        {Decrypt, 71, 71, "Data length must be a multiple of 16 bytes, got 71"},
        {Decrypt, 262145, 262145, "Data length must be a multiple of 16 bytes, got 262145"},
        {DecryptSequential, 80, 64, "Source and destination lengths must match (80 and 64)"},
        {DecryptSequential, 33, 33, "Data length must be a multiple of 16 bytes, got 33"},
        {Encrypt, 80, 64, "Source and destination lengths must match (80 and 64)"},
        {Encrypt, 33, 33, "Data length must be a multiple of 16 bytes, got 33"},
    };
    constexpr std::size_t GUARD = 64;
    for (const Case& c : cases) {
        const Bytes input = f.random_bytes(c.in);
        Bytes buffer(GUARD + c.out + GUARD, 0xA5);
        const std::span<std::uint8_t> out(buffer.data() + GUARD, c.out);
        Iv iv = f.iv;
        try {
            if (c.op == Encrypt) cbc256_encrypt_span(input, out, f.enc, iv.b);
            if (c.op == Decrypt) cbc256_decrypt_span(input, out, f.dec, iv.b);
            if (c.op == DecryptSequential) cbc256_decrypt_sequential(input, out, f.dec, iv.b);
            ADD_FAILURE() << c.message << ": no fault";
        } catch (const ContractFault& fault) {
            EXPECT_STREQ(c.message, fault.what());
        }
        for (std::size_t i = 0; i < GUARD; ++i) {
            ASSERT_EQ(0xA5, buffer[i]) << c.message << ": byte " << GUARD - i << " before the output";
            ASSERT_EQ(0xA5, buffer[GUARD + c.out + i]) << c.message << ": byte " << i << " after the output";
        }
        if (c.op != Encrypt) {
            EXPECT_EQ(f.iv, iv) << c.message;  // a failed decryption keeps its iv
        }
    }
}

TEST(Cbc256Span, EmptyInputChangesNothing) {
    CbcFixture f(4);
    Iv iv = f.iv;
    cbc256_encrypt_span({}, {}, f.enc, iv.b);
    cbc256_decrypt_span({}, {}, f.dec, iv.b);
    cbc256_decrypt_sequential({}, {}, f.dec, iv.b);
    EXPECT_EQ(f.iv, iv);
}

}  // namespace
}  // namespace kestrine
