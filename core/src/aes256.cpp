/*
 * Zeroes key schedules on destruction and forwards key expansion and single-block calls to the
 * implementation that aes256_implementation() settles on at its first call.
 */
#include "aes256.hpp"

#include "aes256_implementation.hpp"

namespace kestrine {

Aes256EncKey::~Aes256EncKey() { wipe(*this); }
Aes256DecKey::~Aes256DecKey() { wipe(*this); }

// Unrolled: as a loop, each volatile store came with three instructions of counting and
// branching, and every one-shot call wipes a schedule.
void wipe(Aes256EncKey& schedule) noexcept {
    // The unroll count below is a literal: it matches the 15 round keys of 4 words, 60 stores, and
    // must follow AES256_SCHEDULE_WORDS.
    volatile std::uint32_t* words = schedule.w;
#pragma GCC unroll 60
    for (std::size_t i = 0; i < AES256_SCHEDULE_WORDS; ++i) words[i] = 0;
}

void wipe(Aes256DecKey& schedule) noexcept {
    volatile std::uint32_t* words = schedule.w;
#pragma GCC unroll 60
    for (std::size_t i = 0; i < AES256_SCHEDULE_WORDS; ++i) words[i] = 0;
}

void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out) {
    aes256_implementation().block.expand_enc_key(key, out);
}

void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out) {
    aes256_implementation().block.expand_dec_key(key, out);
}

void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key) {
    aes256_implementation().block.encrypt_block(input, output, key);
}

// Takes a schedule from expand_dec_key; its round keys run in reverse, and the separate type stops
// an encryption schedule from compiling here.
void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key) {
    aes256_implementation().block.decrypt_block(input, output, key);
}

}  // namespace kestrine
