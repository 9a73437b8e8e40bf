// Constant-time check of the AES implementations, run under valgrind's memcheck.
//
// The key and the data (plaintext or ciphertext) are marked undefined: to memcheck they are
// secrets, and so is every value computed from them. It reports each conditional jump and each
// memory address that depends on one, which is what a timing side channel through branches or
// the cache needs. The IVs of IGE and CBC are marked too: a protocol may derive them from secrets,
// and the chaining values past the first block, computed from the data, are secret anyway.
// Counters and block counts stay defined: they are public, and kernels may branch on them.
//
//   valgrind --tool=memcheck --error-limit=no constant_time_check constant-time
//       every implementation this processor runs that claims to be constant-time (the AES
//       instructions and the byte-shuffle vperm): not one report allowed
//   valgrind --tool=memcheck --error-limit=no constant_time_check table
//       the others, the T-table implementation: every run on data must be reported; a check
//       that missed it would miss anything (the positive control)
//   constant_time_check
//       without valgrind: lists the implementations this processor runs
//
// Every key expansion, single-block function and kernel runs on its own between two readings of
// memcheck's error count, so the verdict names the implementation and the operation. A run that
// was not reported must still have a result that memcheck takes as secret, with the key alone
// and with the data alone marked too: else the marking missed what the code read, and the run
// proved nothing. valgrind presents a processor of its own, which offers AES-NI but not VAES, so
// the VAES kernels never run here.
#include <valgrind/memcheck.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "aes256_implementation.hpp"

namespace kestrine {
namespace {

// Every count from none to two batches of the widest kernel and a remainder, so that each
// kernel's whole-batch and leftover paths run.
constexpr std::size_t MAX_BLOCKS = 35;

// Two counter starts for CTR: far from any carry, and one that carries out of the low 64 bits
// inside the first batch (the kernels take another, public, path there).
constexpr Counter128 COUNTERS[] = {{0x0123456789abcdef, 0x0011223344556677}, {0x0123456789abcdef, ~0ull - 2}};

struct Buffers {
    std::array<std::uint8_t, AES256_KEY_SIZE> key;
    Aes256EncKey enc;
    Aes256DecKey dec;
    std::uint8_t input[16 * MAX_BLOCKS];
    std::uint8_t output[16 * MAX_BLOCKS];
    std::uint8_t chain[32];
    Counter128 counter;
};

void mark_secret(const void* data, std::size_t size) { VALGRIND_MAKE_MEM_UNDEFINED(data, size); }
void mark_public(const void* data, std::size_t size) { VALGRIND_MAKE_MEM_DEFINED(data, size); }

using Result = std::span<const std::uint8_t>;

Result bytes_of(const std::uint32_t (&words)[AES256_SCHEDULE_WORDS]) {
    return {reinterpret_cast<const std::uint8_t*>(words), sizeof words};
}

// What an operation takes the key as.
enum class KeyForm { raw, encryption_schedule, decryption_schedule };

// One thing an implementation does, on `blocks` blocks of b.input; it returns what it wrote.
struct Operation {
    const char* name;
    KeyForm key;
    std::size_t min_blocks, max_blocks;    // the counts to run; the key expansions read no data
    std::span<const Counter128> counters;  // CTR: the counter starts to run from
    Result (*run)(const Aes256Implementation&, Buffers& b, std::size_t blocks);
    bool takes_iv = false;  // IGE and CBC: the chaining value is marked secret with the key and data
};

const Operation OPERATIONS[] = {
    {"expand_enc_key",
     KeyForm::raw,
     0,
     0,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t) {
         i.block.expand_enc_key(b.key, b.enc);
         return bytes_of(b.enc.w);
     }},
    {"expand_dec_key",
     KeyForm::raw,
     0,
     0,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t) {
         i.block.expand_dec_key(b.key, b.dec);
         return bytes_of(b.dec.w);
     }},
    {"encrypt_block",
     KeyForm::encryption_schedule,
     1,
     1,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t) {
         i.block.encrypt_block(b.input, b.output, b.enc);
         return Result(b.output, 16);
     }},
    {"decrypt_block",
     KeyForm::decryption_schedule,
     1,
     1,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t) {
         i.block.decrypt_block(b.input, b.output, b.dec);
         return Result(b.output, 16);
     }},
    {"ecb_encrypt",
     KeyForm::encryption_schedule,
     0,
     MAX_BLOCKS,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.ecb.encrypt(b.input, b.output, n, b.enc);
         return Result(b.output, 16 * n);
     }},
    {"ecb_decrypt",
     KeyForm::decryption_schedule,
     0,
     MAX_BLOCKS,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.ecb.decrypt(b.input, b.output, n, b.dec);
         return Result(b.output, 16 * n);
     }},
    {"ige_encrypt",
     KeyForm::encryption_schedule,
     0,
     MAX_BLOCKS,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.ige.encrypt(b.input, b.output, n, b.enc, IgeChain(b.chain, 32));
         return Result(b.output, 16 * n);
     },
     true},
    {"ige_decrypt",
     KeyForm::decryption_schedule,
     0,
     MAX_BLOCKS,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.ige.decrypt(b.input, b.output, n, b.dec, IgeChain(b.chain, 32));
         return Result(b.output, 16 * n);
     },
     true},
    {"cbc_encrypt",
     KeyForm::encryption_schedule,
     0,
     MAX_BLOCKS,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.cbc.encrypt(b.input, b.output, n, b.enc, CbcChain(b.chain, 16));
         return Result(b.output, 16 * n);
     },
     true},
    {"cbc_decrypt",
     KeyForm::decryption_schedule,
     0,
     MAX_BLOCKS,
     {},
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.cbc.decrypt(b.input, b.output, n, b.dec, CbcChain(b.chain, 16));
         return Result(b.output, 16 * n);
     },
     true},
    {"ctr_apply", KeyForm::encryption_schedule, 0, MAX_BLOCKS, COUNTERS,
     [](const Aes256Implementation& i, Buffers& b, std::size_t n) {
         i.ctr.apply(b.input, b.output, n, b.enc, b.counter);
         return Result(b.output, 16 * n);
     }},
};

// Fresh values for every run, all public: a key, its schedules, input, IV and counter.
void reset(const Aes256Implementation& implementation, Buffers& b, const Counter128& counter) {
    mark_public(&b, sizeof b);
    for (std::size_t j = 0; j < b.key.size(); ++j) b.key[j] = static_cast<std::uint8_t>(j * 29 + 7);
    for (std::size_t j = 0; j < sizeof b.input; ++j) b.input[j] = static_cast<std::uint8_t>(j * 13 + 1);
    for (std::size_t j = 0; j < sizeof b.chain; ++j) b.chain[j] = static_cast<std::uint8_t>(j * 5 + 3);
    std::memset(b.output, 0, sizeof b.output);
    implementation.block.expand_enc_key(b.key, b.enc);
    implementation.block.expand_dec_key(b.key, b.dec);
    b.counter = counter;
}

struct Secrets {
    bool key, data, iv;
};

// The key in the form the operation takes it.
Result key_of(const Operation& operation, const Buffers& b) {
    switch (operation.key) {
        case KeyForm::raw:
            return b.key;
        case KeyForm::encryption_schedule:
            return bytes_of(b.enc.w);
        case KeyForm::decryption_schedule:
            return bytes_of(b.dec.w);
    }
    return {};
}

void mark(const Secrets secrets, const Operation& operation, const Buffers& b, std::size_t blocks) {
    if (secrets.key) mark_secret(key_of(operation, b).data(), key_of(operation, b).size());
    if (secrets.data) mark_secret(b.input, 16 * blocks);
    if (secrets.iv && operation.takes_iv) mark_secret(b.chain, sizeof b.chain);
}

// Whether every bit of `result` depends on a secret in memcheck's eyes.
bool is_secret(Result result) {
    std::uint8_t bits[16 * MAX_BLOCKS];
    if (result.size() > sizeof bits || VALGRIND_GET_VBITS(result.data(), bits, result.size()) != 1) return false;
    for (std::size_t j = 0; j < result.size(); ++j)
        if (bits[j] != 0xFF) return false;
    return true;
}

struct Tally {
    // With the key and the data secret:
    unsigned runs = 0;          // runs that did work: a key expansion, or at least one block
    unsigned reported = 0;      // those that memcheck reported
    unsigned long reports = 0;  // its reports, over every run
    // With one of them secret:
    unsigned long reports_alone = 0;
    unsigned unreached = 0;  // runs, either way, that were not reported and whose result did not
                             // depend on each secret
};

// Runs the operation at each count and counter start, first with the key, the data and the IV
// secret (the verdict), then with each alone, to see that each reaches the result: a run whose
// result memcheck takes as public checked nothing. The IV alone reaches the first block only in
// CBC decryption, so that is what its runs look at. (A reported run has met the secrets; memcheck then
// takes the reported value as defined, so that a fault is reported once, and what is computed
// from it may look public.)
Tally check(const Aes256Implementation& implementation, const Operation& operation) {
    constexpr Secrets ALL{true, true, true}, KEY{true, false, false}, DATA{false, true, false}, IV{false, false, true};
    Buffers b;
    Tally tally;
    const Counter128 fixed[] = {COUNTERS[0]};
    const std::span<const Counter128> counters = operation.counters.empty() ? fixed : operation.counters;
    for (std::size_t blocks = operation.min_blocks; blocks <= operation.max_blocks; ++blocks)
        for (const Counter128& counter : counters)
            for (const Secrets secrets : {ALL, KEY, DATA, IV}) {
                if (secrets.data && !secrets.key && operation.key == KeyForm::raw) continue;  // reads no data
                if (secrets.iv && !secrets.key && !operation.takes_iv) continue;
                reset(implementation, b, counter);
                mark(secrets, operation, b, blocks);
                const unsigned before = VALGRIND_COUNT_ERRORS;
                const Result result = operation.run(implementation, b, blocks);
                const unsigned reports = VALGRIND_COUNT_ERRORS - before;
                const bool reached = is_secret(
                    secrets.iv && !secrets.key ? result.first(std::min<std::size_t>(16, result.size())) : result);
                mark_public(&b, sizeof b);
                const bool verdict = secrets.key && secrets.data;  // everything secret
                (verdict ? tally.reports : tally.reports_alone) += reports;
                if (result.empty()) continue;
                tally.runs += verdict;
                tally.reported += verdict && reports != 0;
                tally.unreached += reports == 0 && !reached;
            }
    return tally;
}

int list() {
    std::printf("not under valgrind; this processor runs:");
    for (const Aes256Implementation* implementation : aes256_implementations())
        std::printf(" %s%s", implementation->name, implementation->constant_time ? " (constant-time)" : "");
    std::printf("\n");
    return 0;
}

}  // namespace
}  // namespace kestrine

int main(int argc, char** argv) {
    using namespace kestrine;
    if (!RUNNING_ON_VALGRIND) return list();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // what was printed survives valgrind aborting
    const std::string_view group = argc == 2 ? argv[1] : "";
    if (group != "constant-time" && group != "table") {
        std::fprintf(stderr, "usage: valgrind --tool=memcheck %s constant-time|table\n", argv[0]);
        return 2;
    }
    const bool constant_time = group == "constant-time";

    bool failed = false;
    unsigned checked = 0;
    for (const Aes256Implementation* implementation : aes256_implementations()) {
        if (implementation->constant_time != constant_time) continue;
        ++checked;
        for (const Operation& operation : OPERATIONS) {
            const Tally t = check(*implementation, operation);
            // Constant-time: not one report. The others: every run on data reported.
            const bool as_expected = constant_time ? t.reports + t.reports_alone == 0 : t.reported == t.runs;
            std::printf("%-9s %-15s %3u runs, %3u reported (%lu reports)%s%s\n", implementation->name, operation.name,
                        t.runs, t.reported, t.reports,
                        as_expected     ? ""
                        : constant_time ? "  SECRET-DEPENDENT BRANCH OR ADDRESS"
                                        : "  NOT FLAGGED",
                        t.unreached == 0 ? "" : "  A SECRET DID NOT REACH THE RESULT");
            failed |= !as_expected || t.unreached != 0;
        }
    }
    if (checked == 0) {
        std::printf("no %s implementation runs here\n", group.data());
        return constant_time ? 0 : 1;
    }
    return failed ? 1 : 0;
}
