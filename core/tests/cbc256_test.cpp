// CBC mode on every known implementation, against the NIST vectors and the block-by-block
// reference, at lengths that cover the four-block groups, the parallel threshold and short last
// chunks; chaining across calls; and contract faults that leave the bytes around a short output
// untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cbc256.hpp"
#include "contract.hpp"
#include "test_references.hpp"
#include "test_support.hpp"
#include "test_vectors.hpp"

namespace kestrine {
namespace {

using test::Bytes;
using Iv = std::array<std::uint8_t, CBC_IV_SIZE>;

Bytes reference_encrypt(const Bytes& plain, const Aes256EncKey& key, Iv iv) {
    Bytes out(plain.size());
    test::reference_cbc_encrypt(plain.data(), out.data(), plain.size() / 16, key, iv);
    return out;
}

Bytes reference_decrypt(const Bytes& cipher, const Aes256DecKey& key, Iv iv) {
    Bytes out(cipher.size());
    test::reference_cbc_decrypt(cipher.data(), out.data(), cipher.size() / 16, key, iv);
    return out;
}

Iv last_block(const Bytes& b) {
    Iv iv;
    std::copy(b.end() - 16, b.end(), iv.begin());
    return iv;
}

class Cbc256Test : public test::ImplementationTest {
protected:
    Bytes encrypt(const Bytes& plain, const Aes256EncKey& key, Iv& iv) const {
        Bytes out(plain.size());
        cbc256_encrypt_span(plain, out, key, iv, impl());
        return out;
    }

    Bytes decrypt(const Bytes& cipher, const Aes256DecKey& key, Iv& iv) const {
        Bytes out(cipher.size());
        cbc256_decrypt_span(cipher, out, key, iv, impl());
        return out;
    }
};

TEST_P(Cbc256Test, NistSp800_38aCbcAes256) {
    // F.2.5 (encrypt) and F.2.6 (decrypt).
    Aes256EncKey enc;
    Aes256DecKey dec;
    impl().block.expand_enc_key(test::SP800_38A_KEY, enc);
    impl().block.expand_dec_key(test::SP800_38A_KEY, dec);
    const Bytes plain = test::bytes_of(test::SP800_38A_PLAIN);
    const Bytes cipher = test::bytes_of(test::SP800_38A_CBC_CIPHER);
    Iv iv = test::SP800_38A_CBC_IV;
    EXPECT_EQ(cipher, encrypt(plain, enc, iv));
    EXPECT_EQ(last_block(cipher), iv);
    iv = test::SP800_38A_CBC_IV;
    EXPECT_EQ(plain, decrypt(cipher, dec, iv));
    EXPECT_EQ(last_block(cipher), iv);
}

TEST_P(Cbc256Test, MatchesBlockByBlockReferenceAtEveryPathLength) {
    // 16 and 48: single blocks only; 64: one group; 80 and 112: a group and 1 or 3 blocks;
    // 262128: the largest sequential decryption; 262144: four chunks; 262160: a one-block
    // fifth chunk; 1 MiB + 3 blocks: sixteen chunks and a short seventeenth.
    test::CipherFixture f(1);
    const Iv iv0 = f.random_array<CBC_IV_SIZE>();
    for (std::size_t n : {0u, 16u, 48u, 64u, 80u, 112u, 262128u, 262144u, 262160u, 1048576u + 48u}) {
        const Bytes plain = f.random_bytes(n);
        const Bytes expected = reference_encrypt(plain, f.enc, iv0);
        Iv iv = iv0;
        const Bytes cipher = encrypt(plain, f.enc, iv);
        ASSERT_TRUE(cipher == expected) << "encrypt " << n;
        EXPECT_EQ(n == 0 ? iv0 : last_block(cipher), iv) << "encrypt " << n;

        iv = iv0;
        ASSERT_TRUE(decrypt(cipher, f.dec, iv) == plain) << "decrypt " << n;
        EXPECT_EQ(n == 0 ? iv0 : last_block(cipher), iv) << "decrypt " << n;

        // Random ciphertext, so decryption is checked against the reference and not only
        // against encryption.
        const Bytes noise = f.random_bytes(n);
        iv = iv0;
        ASSERT_TRUE(decrypt(noise, f.dec, iv) == reference_decrypt(noise, f.dec, iv0)) << "decrypt noise " << n;
    }
}

TEST_P(Cbc256Test, StreamContinuesWithTheLastCiphertextBlockAsIv) {
    test::CipherFixture f(2);
    const Iv iv0 = f.random_array<CBC_IV_SIZE>();
    const Bytes plain = f.random_bytes(80 + 262144 + 16);
    Iv iv = iv0;
    const Bytes whole = encrypt(plain, f.enc, iv);

    Iv enc_iv = iv0, dec_iv = iv0;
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

TEST_P(Cbc256Test, ContractFaultsNeverWritePastTheOutput) {
    // Each output span sits between guard bytes; a write past the output's end (or before its
    // start) would show in the guards.
    test::CipherFixture f(3);
    const Iv iv0 = f.random_array<CBC_IV_SIZE>();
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
    for (const Case& c : cases) {
        const Bytes input = f.random_bytes(c.in);
        test::Guarded out(Bytes(c.out, 0xA5));
        Iv iv = iv0;
        try {
            if (c.op == Encrypt) cbc256_encrypt_span(input, out.span(), f.enc, iv, impl());
            if (c.op == Decrypt) cbc256_decrypt_span(input, out.span(), f.dec, iv, impl());
            if (c.op == DecryptSequential) cbc256_decrypt_sequential(input, out.span(), f.dec, iv, impl());
            ADD_FAILURE() << c.message << ": no fault";
        } catch (const ContractFault& fault) {
            EXPECT_STREQ(c.message, fault.what());
        }
        ASSERT_EQ("", out.touched_guard()) << c.message;
        if (c.op != Encrypt) {
            EXPECT_EQ(iv0, iv) << c.message;  // a failed decryption keeps its iv
        }
    }
}

TEST_P(Cbc256Test, EmptyInputChangesNothing) {
    test::CipherFixture f(4);
    const Iv iv0 = f.random_array<CBC_IV_SIZE>();
    Iv iv = iv0;
    cbc256_encrypt_span({}, {}, f.enc, iv, impl());
    cbc256_decrypt_span({}, {}, f.dec, iv, impl());
    cbc256_decrypt_sequential({}, {}, f.dec, iv, impl());
    EXPECT_EQ(iv0, iv);
}

KESTRINE_FOR_EVERY_IMPLEMENTATION(Cbc256Test);

}  // namespace
}  // namespace kestrine
