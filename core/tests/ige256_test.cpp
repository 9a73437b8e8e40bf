// IGE mode on every known implementation: against the block-by-block reference, chaining
// across calls, the order of the iv's halves, and the contract faults.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "contract.hpp"
#include "ige256.hpp"
#include "test_references.hpp"
#include "test_support.hpp"

namespace kestrine {
namespace {

using test::Bytes;
using Iv = std::array<std::uint8_t, IGE_IV_SIZE>;

class Ige256Test : public test::ImplementationTest {};

TEST_P(Ige256Test, MatchesReferenceAndRoundTrips) {
    test::CipherFixture f(7);
    const Iv iv0 = f.random_array<IGE_IV_SIZE>();
    for (std::size_t blocks : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 16u, 17u, 33u, 100u}) {
        const Bytes plain = f.random_bytes(blocks * 16);
        Bytes cipher(plain.size()), back(plain.size()), expected(plain.size());
        Iv iv_enc = iv0, iv_dec = iv0, iv_ref = iv0;
        ige256_encrypt_span(plain, f.enc, iv_enc, cipher, impl());
        test::reference_ige_encrypt(plain.data(), expected.data(), blocks, f.enc, iv_ref);
        ASSERT_EQ(cipher, expected) << blocks;
        ige256_decrypt_span(cipher, f.dec, iv_dec, back, impl());
        ASSERT_EQ(back, plain) << blocks;
        // Both directions leave (last ciphertext block, last plaintext block).
        EXPECT_EQ(0, std::memcmp(iv_enc.data(), &cipher[cipher.size() - 16], 16));
        EXPECT_EQ(0, std::memcmp(iv_enc.data() + 16, &plain[plain.size() - 16], 16));
        EXPECT_EQ(iv_enc, iv_dec);
    }
}

TEST_P(Ige256Test, ChunkedCallsEqualOneCall) {
    test::CipherFixture f(11);
    const Iv iv0 = f.random_array<IGE_IV_SIZE>();
    const Bytes plain = f.random_bytes(16 * 23);
    Bytes whole(plain.size()), pieces(plain.size());
    Iv iv_whole = iv0, iv_pieces = iv0;
    ige256_encrypt_span(plain, f.enc, iv_whole, whole, impl());
    std::size_t offset = 0;
    for (std::size_t blocks : {1u, 0u, 5u, 4u, 13u}) {
        const std::size_t n = blocks * 16;
        ige256_encrypt_span(std::span(plain).subspan(offset, n), f.enc, iv_pieces, std::span(pieces).subspan(offset, n),
                            impl());
        offset += n;
    }
    ASSERT_EQ(offset, plain.size());
    EXPECT_EQ(whole, pieces);
    EXPECT_EQ(iv_whole, iv_pieces);
}

TEST_P(Ige256Test, HalvesOfTheIvAreUsedInOrder) {
    // With iv = A || B the first block is E(P1 ^ A) ^ B, and decryption D(C1 ^ B) ^ A.
    test::CipherFixture f(3);
    const Iv iv0 = f.random_array<IGE_IV_SIZE>();
    std::uint8_t plain[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t out[16], t[16], expected[16];
    Iv iv = iv0;
    ige256_encrypt_span(plain, f.enc, iv, out, impl());
    test::xor16(t, plain, iv0.data());
    test::reference_encrypt_block(t, expected, f.enc);
    test::xor16(expected, expected, iv0.data() + 16);
    EXPECT_EQ(0, std::memcmp(out, expected, 16));
    EXPECT_EQ(0, std::memcmp(iv.data(), out, 16));
    EXPECT_EQ(0, std::memcmp(iv.data() + 16, plain, 16));

    iv = iv0;
    std::uint8_t back[16];
    ige256_decrypt_span(out, f.dec, iv, back, impl());
    EXPECT_EQ(0, std::memcmp(back, plain, 16));
}

TEST_P(Ige256Test, ContractFaultsLeaveOutputAndIvUntouched) {
    test::CipherFixture f(1);
    const Iv iv0 = f.random_array<IGE_IV_SIZE>();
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
        Bytes input(c.input, 0x11), output(c.output, 0xEE);
        Iv iv = iv0;
        for (int direction = 0; direction < 2; ++direction) {
            try {
                if (direction == 0)
                    ige256_encrypt_span(input, f.enc, iv, output, impl());
                else
                    ige256_decrypt_span(input, f.dec, iv, output, impl());
                ADD_FAILURE() << c.fault << ": no fault";
            } catch (const ContractFault& fault) {
                EXPECT_NE(std::string(fault.what()).find(c.message), std::string::npos) << fault.what();
            }
            EXPECT_EQ(Bytes(c.output, 0xEE), output) << c.fault;
            EXPECT_EQ(iv0, iv) << c.fault;
        }
    }
}

TEST_P(Ige256Test, EmptyInputChangesNothing) {
    test::CipherFixture f(2);
    const Iv iv0 = f.random_array<IGE_IV_SIZE>();
    Iv iv = iv0;
    ige256_encrypt_span({}, f.enc, iv, {}, impl());
    ige256_decrypt_span({}, f.dec, iv, {}, impl());
    EXPECT_EQ(iv0, iv);
}

KESTRINE_FOR_EVERY_IMPLEMENTATION(Ige256Test);

}  // namespace
}  // namespace kestrine
