// AES-256 (FIPS-197): key schedules and single-block transforms.
//
// Contract, for every implementation:
// - A schedule is 60 native 32-bit words. Round key r is w[4r..4r+3]; each word holds four
//   schedule bytes big-endian, so w[0..7] are the 32 key bytes read big-endian. The decryption
//   schedule is that of the equivalent inverse cipher (FIPS-197 5.3.5): the encryption round
//   keys in reverse order, with InvMixColumns applied to round keys 1 to 13. Every
//   implementation produces and consumes exactly these words, so schedules are interchangeable.
// - Expansion cannot fail and allocates nothing. A filled schedule is read-only and may be
//   shared by any number of threads.
// - The holder of a schedule calls wipe() before the storage goes; the schedule types do it
//   in their destructors, so a schedule on the stack is wiped on every way out.
// - encrypt_block / decrypt_block: argument order input, output, schedule; the output is a
//   distinct 16-byte block, overwritten completely.
//
// These entry points run the implementation chosen once per process (aes256_implementation.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "wipe.hpp"

namespace kestrine {

inline constexpr std::size_t BLOCK_SIZE = 16;
inline constexpr std::size_t AES256_KEY_SIZE = 32;
inline constexpr std::size_t AES256_SCHEDULE_WORDS = 60;

// Copies (a stream object takes its schedules from the ones expanded on the stack) go word by
// word through general registers: a copy left to the compiler may become a call of the C
// library's memcpy, whose vector copies leave round keys in registers this library does not
// clear (ymm16-31 on processors with AVX-512).
struct Aes256EncKey {
    std::uint32_t w[AES256_SCHEDULE_WORDS];
    Aes256EncKey() noexcept = default;
    Aes256EncKey(const Aes256EncKey& other) noexcept { copy_words(w, other.w, AES256_SCHEDULE_WORDS); }
    Aes256EncKey& operator=(const Aes256EncKey& other) noexcept {
        copy_words(w, other.w, AES256_SCHEDULE_WORDS);
        return *this;
    }
    ~Aes256EncKey();
};

struct Aes256DecKey {
    std::uint32_t w[AES256_SCHEDULE_WORDS];
    Aes256DecKey() noexcept = default;
    Aes256DecKey(const Aes256DecKey& other) noexcept { copy_words(w, other.w, AES256_SCHEDULE_WORDS); }
    Aes256DecKey& operator=(const Aes256DecKey& other) noexcept {
        copy_words(w, other.w, AES256_SCHEDULE_WORDS);
        return *this;
    }
    ~Aes256DecKey();
};

void expand_enc_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256EncKey& out);
void expand_dec_key(std::span<const std::uint8_t, AES256_KEY_SIZE> key, Aes256DecKey& out);

// Zeroes all 60 words with volatile stores that the optimiser may not drop; wipe_bytes
// (wipe.hpp) does the same for other secret bytes (a copy of a key, a block of keystream).
void wipe(Aes256EncKey& schedule) noexcept;
void wipe(Aes256DecKey& schedule) noexcept;

void encrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256EncKey& key);
void decrypt_block(const std::uint8_t* input, std::uint8_t* output, const Aes256DecKey& key);

}  // namespace kestrine
