// CTR mode against a byte-by-byte reference built from the portable encrypt_block with its own
// 128-bit counter arithmetic: the position rule for every split and starting state, carries out
// of the low 32, 64 and 128 bits (inside a batch and on a chunk boundary of the parallel path),
// the parallel threshold, the NIST vectors and the contract faults.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aes256_implementation.hpp"
#include "contract.hpp"
#include "ctr256.hpp"
#include "test_support.hpp"

namespace kestrine {
namespace {

using Bytes = std::vector<std::uint8_t>;
// A counter block, passed to the core as the raw array it takes.
struct Counter {
    std::uint8_t b[16];
    bool operator==(const Counter&) const = default;
};

Counter counter_of(const std::array<std::uint8_t, 16>& bytes) {
    Counter c;
    std::memcpy(c.b, bytes.data(), 16);
    return c;
}

// The counter as two 64-bit halves, independent of ctr_increment/ctr_add.
struct U128 {
    std::uint64_t hi, lo;

    static U128 from(const Counter& c) {
        U128 v{0, 0};
        for (int i = 0; i < 8; ++i) v.hi = v.hi << 8 | c.b[i];
        for (int i = 8; i < 16; ++i) v.lo = v.lo << 8 | c.b[i];
        return v;
    }
    Counter bytes() const {
        Counter c;
        for (int i = 0; i < 8; ++i) c.b[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i) c.b[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
        return c;
    }
    U128 plus(std::uint64_t v) const {
        const std::uint64_t low = lo + v;
        return {hi + (low < lo ? 1 : 0), low};
    }
};

struct Position {
    Counter counter;
    std::uint8_t state;
    bool operator==(const Position&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Position& p) {
    static const char* digits = "0123456789abcdef";
    for (std::uint8_t b : p.counter.b) os << digits[b >> 4] << digits[b & 15];
    return os << " state " << unsigned{p.state};
}

// Where processing n bytes from `from` must leave the stream.
Position position_after(const Position& from, std::size_t n) {
    return {U128::from(from.counter).plus((from.state + n) / 16).bytes(),
            static_cast<std::uint8_t>((from.state + n) % 16)};
}

Bytes reference_ctr(const Bytes& data, const Aes256EncKey& key, const Position& from) {
    Bytes out(data.size());
    const U128 c = U128::from(from.counter);
    std::uint8_t keystream[16];
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::size_t t = from.state + i;
        if (i == 0 || t % 16 == 0) aes256_portable().block.encrypt_block(c.plus(t / 16).bytes().b, keystream, key);
        out[i] = data[i] ^ keystream[t % 16];
    }
    return out;
}

// Counter whose low `bits` bits are 2^bits - below, with a fixed pattern above them.
Counter counter_below_boundary(int bits, std::uint64_t below) {
    U128 v{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    if (bits == 32) v.lo = (v.lo & ~0xffffffffULL) | (0x100000000ULL - below);
    if (bits == 64) v.lo = 0 - below;
    if (bits == 128) v = {~0ULL, 0 - below};
    return v.bytes();
}

struct CtrFixture {
    Aes256EncKey key;
    std::mt19937_64 rng;

    explicit CtrFixture(unsigned seed) : rng(seed) {
        std::uint8_t key_bytes[32];
        test::fill_random(rng, key_bytes, sizeof key_bytes);
        aes256_portable().block.expand_enc_key(std::span<const std::uint8_t, 32>(key_bytes), key);
    }
    Bytes random_bytes(std::size_t n) {
        Bytes b(n);
        test::fill_random(rng, b.data(), n);
        return b;
    }
    Counter random_counter() {
        Counter c;
        test::fill_random(rng, c.b, sizeof c.b);
        return c;
    }
};

enum class Path { Span, Sequential, Parallel };

// Runs one call from `at`, which it advances.
Bytes apply(Path path, const Bytes& data, const Aes256EncKey& key, Position& at) {
    Bytes out(data.size(), 0xEE);
    if (path == Path::Span) ctr256_apply_span(data, key, at.counter.b, at.state, out);
    if (path == Path::Sequential) ctr256_apply_sequential(data, key, at.counter.b, at.state, out);
    if (path == Path::Parallel) ctr256_apply_parallel(data, key, at.counter.b, at.state, out);
    return out;
}

// One call against the reference: output bytes and the final position.
void expect_matches_reference(Path path, const Bytes& data, const Aes256EncKey& key, const Position& from,
                              const std::string& what) {
    Position at = from;
    const Bytes out = apply(path, data, key, at);
    EXPECT_TRUE(out == reference_ctr(data, key, from)) << what << ": output differs";
    EXPECT_EQ(position_after(from, data.size()), at) << what;
}

TEST(Ctr256Span, NistSp800_38aCtrAes256) {
    // F.5.5 (encrypt) and F.5.6 (decrypt) are the same call in opposite directions.
    Aes256EncKey key;
    expand_enc_key(test::hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"), key);
    const Bytes plain = test::hex_bytes(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = test::hex_bytes(
        "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
        "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    const Position start{counter_of(test::hex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")), 0};
    const Position end{counter_of(test::hex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdff03")), 0};
    for (const auto& [input, expected] : {std::pair{plain, cipher}, std::pair{cipher, plain}}) {
        Position at = start;
        EXPECT_EQ(expected, apply(Path::Span, input, key, at));
        EXPECT_EQ(end, at);
        // The same stream fed in uneven pieces.
        at = start;
        Bytes pieces;
        for (std::size_t offset = 0, size = 1; offset < input.size(); offset += size, size = size * 3 % 23 + 1) {
            const Bytes piece(input.begin() + offset, input.begin() + std::min(offset + size, input.size()));
            const Bytes out = apply(Path::Span, piece, key, at);
            pieces.insert(pieces.end(), out.begin(), out.end());
        }
        EXPECT_EQ(expected, pieces);
        EXPECT_EQ(end, at);
    }
}

TEST(Ctr256Span, SingleCallsFromEveryStateMatchTheReference) {
    // Lengths around one block and the four-block batches, from every starting state.
    CtrFixture f(1);
    for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 31u, 48u, 63u, 64u, 65u, 79u, 127u, 128u, 129u, 1000u}) {
        const Bytes data = f.random_bytes(n);
        for (std::uint8_t s = 0; s < 16; ++s) {
            const Position from{f.random_counter(), s};
            expect_matches_reference(Path::Span, data, f.key, from,
                                     "n " + std::to_string(n) + " state " + std::to_string(s));
        }
    }
}

TEST(Ctr256Span, EverySplitPointGivesTheOneCallStream) {
    // Process A then B from the position A returned: the same bytes and positions as the rule.
    CtrFixture f(2);
    for (std::size_t n : {37u, 133u}) {
        const Bytes data = f.random_bytes(n);
        for (std::uint8_t s = 0; s < 16; ++s) {
            const Position from{f.random_counter(), s};
            const Bytes expected = reference_ctr(data, f.key, from);
            for (std::size_t split = 0; split <= n; ++split) {
                Position at = from;
                Bytes out = apply(Path::Span, Bytes(data.begin(), data.begin() + split), f.key, at);
                ASSERT_EQ(position_after(from, split), at) << "n " << n << " state " << int{s} << " split " << split;
                const Bytes rest = apply(Path::Span, Bytes(data.begin() + split, data.end()), f.key, at);
                out.insert(out.end(), rest.begin(), rest.end());
                ASSERT_TRUE(out == expected) << "n " << n << " state " << int{s} << " split " << split;
                ASSERT_EQ(position_after(from, n), at) << "n " << n << " state " << int{s} << " split " << split;
            }
        }
    }
}

TEST(Ctr256Span, CounterCarriesThroughAllSixteenBytes) {
    // Counters 1 to 40 blocks below 2^32, 2^64 and 2^128, so the carry lands at every place in a
    // four-block batch, in the lead-in, in single blocks and in the tail.
    CtrFixture f(3);
    const Bytes data = f.random_bytes(16 * 44 + 7);
    for (int bits : {32, 64, 128})
        for (std::uint64_t below = 1; below <= 40; ++below)
            for (std::size_t n : {std::size_t{23}, std::size_t{16 * 9}, data.size()})
                for (std::uint8_t s : {0, 11}) {
                    const Position from{counter_below_boundary(bits, below), s};
                    expect_matches_reference(Path::Span, Bytes(data.begin(), data.begin() + n), f.key, from,
                                             "2^" + std::to_string(bits) + " - " + std::to_string(below) + ", n " +
                                                 std::to_string(n) + ", state " + std::to_string(s));
                }
}

TEST(Ctr256Span, AllOnesCounterWrapsToZero) {
    CtrFixture f(4);
    Position at{counter_below_boundary(128, 1), 0};
    EXPECT_EQ(Counter{}, position_after(at, 16).counter);  // the reference agrees with the rule
    const Bytes data = f.random_bytes(16);
    apply(Path::Span, data, f.key, at);
    EXPECT_EQ((Position{Counter{}, 0}), at);
}

TEST(Ctr256Span, EmptyInputChangesNothing) {
    CtrFixture f(5);
    for (Path path : {Path::Span, Path::Sequential, Path::Parallel}) {
        const Position from{f.random_counter(), 9};
        Position at = from;
        apply(path, Bytes{}, f.key, at);
        EXPECT_EQ(from, at);
    }
}

TEST(Ctr256Span, ContractFaultsWriteNothing) {
    CtrFixture f(6);
    struct Case {
        std::size_t data, out;
        std::uint8_t state;
        const char* message;
    };
    const Case cases[] = {
        {20, 19, 0, "Source and destination lengths must match (20 and 19)"},
        {20, 21, 3, "Source and destination lengths must match (20 and 21)"},
        {0, 1, 0, "Source and destination lengths must match (0 and 1)"},
        {20, 19, 16, "Source and destination lengths must match (20 and 19)"},  // lengths first
        {20, 20, 16, "State must be in 0..16, got 16"},
        {0, 0, 16, "State must be in 0..16, got 16"},
        {20, 20, 255, "State must be in 0..16, got 255"},
        {CTR_PARALLEL_THRESHOLD, CTR_PARALLEL_THRESHOLD, 16, "State must be in 0..16, got 16"},
        {CTR_PARALLEL_THRESHOLD + 5, CTR_PARALLEL_THRESHOLD + 4, 0,
         "Source and destination lengths must match (262149 and 262148)"},
    };
    for (const Case& c : cases)
        for (Path path : {Path::Span, Path::Sequential, Path::Parallel}) {
            const Bytes data = f.random_bytes(c.data);
            Bytes out(c.out, 0xEE);
            const Counter before = f.random_counter();
            Counter counter = before;
            std::uint8_t state = c.state;
            try {
                if (path == Path::Span) ctr256_apply_span(data, f.key, counter.b, state, out);
                if (path == Path::Sequential) ctr256_apply_sequential(data, f.key, counter.b, state, out);
                if (path == Path::Parallel) ctr256_apply_parallel(data, f.key, counter.b, state, out);
                ADD_FAILURE() << c.message << ": no fault";
            } catch (const ContractFault& fault) {
                EXPECT_STREQ(c.message, fault.what());
            }
            EXPECT_TRUE(out == Bytes(c.out, 0xEE)) << c.message;
            EXPECT_EQ(before, counter) << c.message;
            EXPECT_EQ(c.state, state) << c.message;
        }
}

TEST(Ctr256Parallel, ThresholdLengthsFollowThePositionRule) {
    // 262143 bytes stay on the calling thread and 262144 go to the pool; both match.
    CtrFixture f(7);
    const Bytes data = f.random_bytes(CTR_PARALLEL_THRESHOLD);
    for (std::size_t n : {CTR_PARALLEL_THRESHOLD - 1, CTR_PARALLEL_THRESHOLD})
        for (std::uint8_t s : {0, 3}) {
            const Position from{f.random_counter(), s};
            expect_matches_reference(Path::Span, Bytes(data.begin(), data.begin() + n), f.key, from,
                                     "n " + std::to_string(n) + " state " + std::to_string(s));
        }
}

TEST(Ctr256Parallel, LeadInChunksAndTail) {
    // State 7 and n = 262147: a 9-byte lead-in, chunks of 65536, 65536, 65536 and 65520 bytes,
    // and a 10-byte tail; the counter goes up by 1 + 16383.
    CtrFixture f(8);
    const Bytes data = f.random_bytes(CTR_PARALLEL_THRESHOLD + 3);
    const Position from{f.random_counter(), 7};
    Position at = from;
    EXPECT_TRUE(apply(Path::Span, data, f.key, at) == reference_ctr(data, f.key, from));
    EXPECT_EQ((Position{U128::from(from.counter).plus(1 + 16383).bytes(), 10}), at);
}

TEST(Ctr256Parallel, AnyLengthGivesTheSequentialResult) {
    // The chunked path called directly, down to inputs that end inside the lead-in.
    CtrFixture f(9);
    struct Case {
        std::size_t n;
        std::uint8_t state;
    };
    const Case cases[] = {
        {5, 4},                                // only lead-in
        {12, 4},                               // lead-in ends exactly at the data's end
        {16, 0},                               // one block, one chunk
        {2 * CTR_CHUNK_SIZE + 14, 2},          // whole chunks after the lead-in, no tail
        {4 * CTR_CHUNK_SIZE, 0},               // whole chunks, no lead-in, no tail
        {3 * CTR_CHUNK_SIZE + 16 * 3 + 9, 0},  // a short last chunk and a tail
    };
    for (const Case& c : cases) {
        const Bytes data = f.random_bytes(c.n);
        const Position from{f.random_counter(), c.state};
        expect_matches_reference(Path::Parallel, data, f.key, from,
                                 "n " + std::to_string(c.n) + " state " + std::to_string(c.state));
    }
}

TEST(Ctr256Parallel, CounterCarriesInsideABatchAndOnChunkBoundaries) {
    // The base counter after a one-block lead-in is 2^bits - (below - 1): with below - 1 a
    // multiple of 4096 the carry lands exactly where a chunk starts (the chunk counter is made
    // with ctr_add); with small values it lands inside the first chunk's batches.
    CtrFixture f(10);
    const Bytes data = f.random_bytes(CTR_PARALLEL_THRESHOLD + 37);
    for (int bits : {32, 64, 128})
        for (std::uint64_t below : {1u, 2u, 3u, 4u, 40u, 4097u, 2 * 4096u + 1, 3 * 4096u + 1}) {
            const Position from{counter_below_boundary(bits, below), 5};
            expect_matches_reference(Path::Span, data, f.key, from,
                                     "2^" + std::to_string(bits) + " - " + std::to_string(below));
        }
}

TEST(Ctr256Parallel, ConcurrentCallersShareThePool) {
    // Several threads submit chunked calls to the shared pool at once; each gets its own bytes.
    CtrFixture f(11);
    constexpr int CALLERS = 3;
    std::vector<Bytes> inputs, outputs(CALLERS);
    std::vector<Position> starts, ends(CALLERS);
    for (int t = 0; t < CALLERS; ++t) {
        inputs.push_back(f.random_bytes(CTR_PARALLEL_THRESHOLD + 16 * static_cast<std::size_t>(t) + 5));
        starts.push_back({f.random_counter(), static_cast<std::uint8_t>(3 * t)});
    }
    std::vector<std::thread> callers;
    for (int t = 0; t < CALLERS; ++t)
        callers.emplace_back([&, t] {
            ends[t] = starts[t];
            outputs[t] = apply(Path::Span, inputs[t], f.key, ends[t]);
        });
    for (std::thread& caller : callers) caller.join();
    for (int t = 0; t < CALLERS; ++t) {
        EXPECT_TRUE(outputs[t] == reference_ctr(inputs[t], f.key, starts[t])) << "caller " << t;
        EXPECT_EQ(position_after(starts[t], inputs[t].size()), ends[t]) << "caller " << t;
    }
}

}  // namespace
}  // namespace kestrine
