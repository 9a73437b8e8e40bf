// Published AES-256 vectors, typed once: FIPS-197 Appendices A.3 and C.3, and the AES-256
// examples of NIST SP 800-38A (F.1.5 ECB, F.2.5 CBC, F.5.5 CTR; the decryption examples are
// the same bytes the other way).
#pragma once

#include <array>
#include <cstdint>

#include "test_support.hpp"

namespace kestrine::test {

// FIPS-197 C.3: one block.
inline constexpr auto FIPS197_C3_KEY = hex<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
inline constexpr auto FIPS197_C3_PLAIN = hex<16>("00112233445566778899aabbccddeeff");
inline constexpr auto FIPS197_C3_CIPHER = hex<16>("8ea2b7ca516745bfeafc49904b496089");

// NIST SP 800-38A: the AES-256 key and the four plaintext blocks of every mode's example.
inline constexpr auto SP800_38A_KEY = hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
inline constexpr auto SP800_38A_PLAIN = hex<64>(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");

inline constexpr auto SP800_38A_ECB_CIPHER = hex<64>(
    "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
    "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7");

inline constexpr auto SP800_38A_CBC_IV = hex<16>("000102030405060708090a0b0c0d0e0f");
inline constexpr auto SP800_38A_CBC_CIPHER = hex<64>(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");

inline constexpr auto SP800_38A_CTR_COUNTER = hex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
inline constexpr auto SP800_38A_CTR_COUNTER_AFTER = hex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");  // four blocks on
inline constexpr auto SP800_38A_CTR_CIPHER = hex<64>(
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");

// FIPS-197 A.3: the expansion of SP800_38A_KEY (the same key), w[0] to w[59].
inline constexpr std::uint32_t FIPS197_A3_WORDS[60] = {
    0x603deb10, 0x15ca71be, 0x2b73aef0, 0x857d7781, 0x1f352c07, 0x3b6108d7, 0x2d9810a3, 0x0914dff4, 0x9ba35411,
    0x8e6925af, 0xa51a8b5f, 0x2067fcde, 0xa8b09c1a, 0x93d194cd, 0xbe49846e, 0xb75d5b9a, 0xd59aecb8, 0x5bf3c917,
    0xfee94248, 0xde8ebe96, 0xb5a9328a, 0x2678a647, 0x98312229, 0x2f6c79b3, 0x812c81ad, 0xdadf48ba, 0x24360af2,
    0xfab8b464, 0x98c5bfc9, 0xbebd198e, 0x268c3ba7, 0x09e04214, 0x68007bac, 0xb2df3316, 0x96e939e4, 0x6c518d80,
    0xc814e204, 0x76a9fb8a, 0x5025c02d, 0x59c58239, 0xde136967, 0x6ccc5a71, 0xfa256395, 0x9674ee15, 0x5886ca5d,
    0x2e2f31d7, 0x7e0af1fa, 0x27cf73c3, 0x749c47ab, 0x18501dda, 0xe2757e4f, 0x7401905a, 0xcafaaae3, 0xe4d59b34,
    0x9adf6ace, 0xbd10190d, 0xfe4890d1, 0xe6188d0b, 0x046df344, 0x706c631e,
};

}  // namespace kestrine::test
