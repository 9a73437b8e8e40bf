// IGE mode: every known implementation against a block-by-block reference built from
// encrypt_block/decrypt_block, chaining across calls, and the contract faults.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "aes256_implementation.hpp"
#include "contract.hpp"
#include "ige256.hpp"
#include "test_support.hpp"

namespace kestrine {
namespace {

std::vector<std::uint8_t> reference_ige_encrypt(const std::vector<std::uint8_t>& plain, const Aes256EncKey& key,
                                                const std::uint8_t* iv) {
    const auto& portable = aes256_portable();
    std::vector<std::uint8_t> out(plain.size());
    std::uint8_t prev_c[16], prev_p[16], t[16], e[16];
    std::memcpy(prev_c, iv, 16);
    std::memcpy(prev_p, iv + 16, 16);
    for (std::size_t off = 0; off < plain.size(); off += 16) {
        for (int j = 0; j < 16; ++j) t[j] = plain[off + j] ^ prev_c[j];
        portable.block.encrypt_block(t, e, key);
        for (int j = 0; j < 16; ++j) out[off + j] = e[j] ^ prev_p[j];
        std::memcpy(prev_c, &out[off], 16);
        std::memcpy(prev_p, &plain[off], 16);
    }
    return out;
}

struct IgeFixture {
    std::uint8_t key_bytes[32];
    std::uint8_t iv[32];
    Aes256EncKey enc;
    Aes256DecKey dec;

    explicit IgeFixture(unsigned seed) {
        std::mt19937_64 rng(seed);
        test::fill_random(rng, key_bytes, sizeof key_bytes);
        test::fill_random(rng, iv, sizeof iv);
        aes256_portable().block.expand_enc_key(std::span<const std::uint8_t, 32>(key_bytes), enc);
        aes256_portable().block.expand_dec_key(std::span<const std::uint8_t, 32>(key_bytes), dec);
    }
};

class IgeImplementationTest : public test::ImplementationTest {};

TEST_P(IgeImplementationTest, MatchesReferenceAndRoundTrips) {
    IgeFixture f(7);
    std::mt19937_64 rng(99);
    for (std::size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 33u, 100u}) {
        std::vector<std::uint8_t> plain(blocks * 16), cipher(plain.size()), back(plain.size());
        test::fill_random(rng, plain.data(), plain.size());
        std::uint8_t iv_enc[32], iv_dec[32];
        std::memcpy(iv_enc, f.iv, 32);
        std::memcpy(iv_dec, f.iv, 32);
        impl().ige.encrypt(plain.data(), cipher.data(), blocks, f.enc, IgeChain(iv_enc));
        ASSERT_EQ(cipher, reference_ige_encrypt(plain, f.enc, f.iv)) << blocks;
        impl().ige.decrypt(cipher.data(), back.data(), blocks, f.dec, IgeChain(iv_dec));
        ASSERT_EQ(back, plain) << blocks;
        // Both directions leave (last ciphertext block, last plaintext block).
        EXPECT_EQ(0, std::memcmp(iv_enc, &cipher[cipher.size() - 16], 16));
        EXPECT_EQ(0, std::memcmp(iv_enc + 16, &plain[plain.size() - 16], 16));
        EXPECT_EQ(0, std::memcmp(iv_enc, iv_dec, 32));
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, IgeImplementationTest, ::testing::ValuesIn(test::known_implementations()),
                         test::known_name);

TEST(Ige256Span, ChunkedCallsEqualOneCall) {
    IgeFixture f(11);
    std::vector<std::uint8_t> plain(16 * 23), whole(plain.size()), pieces(plain.size());
    std::mt19937_64 rng(5);
    test::fill_random(rng, plain.data(), plain.size());
    std::uint8_t iv_whole[32], iv_pieces[32];
    std::memcpy(iv_whole, f.iv, 32);
    std::memcpy(iv_pieces, f.iv, 32);
    ige256_encrypt_span(plain, f.enc, iv_whole, whole);
    std::size_t offset = 0;
    for (std::size_t blocks : {1u, 0u, 5u, 4u, 13u}) {
        const std::size_t n = blocks * 16;
        ige256_encrypt_span(std::span(plain).subspan(offset, n), f.enc, iv_pieces,
                            std::span(pieces).subspan(offset, n));
        offset += n;
    }
    ASSERT_EQ(offset, plain.size());
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(0, std::memcmp(iv_whole, iv_pieces, 32));
}

TEST(Ige256Span, HalvesOfTheIvAreUsedInOrder) {
    // With iv = A || B the first block is E(P1 ^ A) ^ B, and decryption D(C1 ^ B) ^ A.
    IgeFixture f(3);
    std::uint8_t plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t iv[32], out[16], t[16], expected[16];
    std::memcpy(iv, f.iv, 32);
    ige256_encrypt_span(plain, f.enc, iv, out);
    for (int j = 0; j < 16; ++j) t[j] = plain[j] ^ f.iv[j];
    aes256_portable().block.encrypt_block(t, expected, f.enc);
    for (int j = 0; j < 16; ++j) expected[j] ^= f.iv[16 + j];
    EXPECT_EQ(0, std::memcmp(out, expected, 16));
    EXPECT_EQ(0, std::memcmp(iv, out, 16));
    EXPECT_EQ(0, std::memcmp(iv + 16, plain, 16));

    std::memcpy(iv, f.iv, 32);
    std::uint8_t back[16];
    ige256_decrypt_span(out, f.dec, iv, back);
    EXPECT_EQ(0, std::memcmp(back, plain, 16));
}

TEST(Ige256Span, ContractFaultsLeaveOutputAndIvUntouched) {
    IgeFixture f(1);
    struct Case {
        const char* fault;
        std::size_t input, output;
        const char* message;
    };
    const Case cases[] = {
        {"unequal lengths", 32, 16, "Source and destination lengths must match"},
        {"unequal, input empty", 0, 16, "Source and destination lengths must match"},
        {"partial block", 17, 17, "Data length must be a multiple of 16 bytes, got 17"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> input(c.input, 0x11), output(c.output, 0xEE);
        std::uint8_t iv[32];
        std::memcpy(iv, f.iv, 32);
        for (int direction = 0; direction < 2; ++direction) {
            try {
                if (direction == 0)
                    ige256_encrypt_span(input, f.enc, iv, output);
                else
                    ige256_decrypt_span(input, f.dec, iv, output);
                ADD_FAILURE() << c.fault << ": no fault";
            } catch (const ContractFault& fault) {
                EXPECT_NE(std::string(fault.what()).find(c.message), std::string::npos) << fault.what();
            }
            EXPECT_EQ(std::vector<std::uint8_t>(c.output, 0xEE), output) << c.fault;
            EXPECT_EQ(0, std::memcmp(iv, f.iv, 32)) << c.fault;
        }
    }
}

TEST(Ige256Span, EmptyInputChangesNothing) {
    IgeFixture f(2);
    std::uint8_t iv[32];
    std::memcpy(iv, f.iv, 32);
    ige256_encrypt_span({}, f.enc, iv, {});
    ige256_decrypt_span({}, f.dec, iv, {});
    EXPECT_EQ(0, std::memcmp(iv, f.iv, 32));
}

}  // namespace
}  // namespace kestrine
