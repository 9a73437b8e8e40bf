// The many-block kernels of every known implementation against references written block by
// block over the portable single-block transforms (which aes256_test.cpp checks against
// FIPS-197): every block count from 0 to 40 and some large ones, so that every remainder of
// every interleave width runs; CTR counters that carry across 2^32, 2^64 and 2^128 inside a
// batch; the chaining value each kernel leaves; guard bytes around every buffer; and the
// NIST SP 800-38A AES-256 vectors. Plus the detection against the operating system's flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "aes256_implementation.hpp"
#include "test_support.hpp"

namespace kestrine {
namespace {

struct Schedules {
    Aes256EncKey enc;
    Aes256DecKey dec;

    Schedules(const Aes256Implementation& impl, const std::uint8_t* key) {
        impl.block.expand_enc_key(std::span<const std::uint8_t, 32>(key, 32), enc);
        impl.block.expand_dec_key(std::span<const std::uint8_t, 32>(key, 32), dec);
    }
};

void xor16(std::uint8_t* out, const std::uint8_t* a, const std::uint8_t* b) {
    for (int j = 0; j < 16; ++j) out[j] = static_cast<std::uint8_t>(a[j] ^ b[j]);
}

// References over the portable single-block transforms; `chain` is the iv or counter.
using Mode = void (*)(const Schedules&, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                      std::uint8_t* chain);

void reference_ecb_encrypt(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t*) {
    for (std::size_t i = 0; i < blocks; ++i) aes256_portable().block.encrypt_block(in + 16 * i, out + 16 * i, s.enc);
}

void reference_ecb_decrypt(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t*) {
    for (std::size_t i = 0; i < blocks; ++i) aes256_portable().block.decrypt_block(in + 16 * i, out + 16 * i, s.dec);
}

void reference_cbc_encrypt(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t* iv) {
    std::uint8_t t[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        xor16(t, in + 16 * i, iv);
        aes256_portable().block.encrypt_block(t, out + 16 * i, s.enc);
        std::memcpy(iv, out + 16 * i, 16);
    }
}

void reference_cbc_decrypt(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t* iv) {
    std::uint8_t t[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        aes256_portable().block.decrypt_block(in + 16 * i, t, s.dec);
        xor16(out + 16 * i, t, iv);
        std::memcpy(iv, in + 16 * i, 16);
    }
}

// C_i = E(P_i ^ C_{i-1}) ^ P_{i-1}; iv = (C_0, P_0) in, (last C, last P) out.
void reference_ige_encrypt(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t* iv) {
    std::uint8_t t[16], e[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        xor16(t, in + 16 * i, iv);
        aes256_portable().block.encrypt_block(t, e, s.enc);
        xor16(out + 16 * i, e, iv + 16);
        std::memcpy(iv, out + 16 * i, 16);
        std::memcpy(iv + 16, in + 16 * i, 16);
    }
}

// P_i = D(C_i ^ P_{i-1}) ^ C_{i-1}.
void reference_ige_decrypt(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                           std::uint8_t* iv) {
    std::uint8_t t[16], d[16];
    for (std::size_t i = 0; i < blocks; ++i) {
        xor16(t, in + 16 * i, iv + 16);
        aes256_portable().block.decrypt_block(t, d, s.dec);
        xor16(out + 16 * i, d, iv);
        std::memcpy(iv, in + 16 * i, 16);
        std::memcpy(iv + 16, out + 16 * i, 16);
    }
}

// The counter as two 64-bit halves, independent of the core's byte-wise arithmetic.
struct ReferenceCounter {
    std::uint64_t high = 0, low = 0;

    static ReferenceCounter from_bytes(const std::uint8_t* p) {
        ReferenceCounter c;
        for (int i = 0; i < 8; ++i) c.high = (c.high << 8) | p[i];
        for (int i = 8; i < 16; ++i) c.low = (c.low << 8) | p[i];
        return c;
    }
    void to_bytes(std::uint8_t* p) const {
        for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
        for (int i = 0; i < 8; ++i) p[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
    ReferenceCounter minus(std::uint64_t k) const { return {high - (low < k), low - k}; }
    void increment() { high += (++low == 0); }
};

void reference_ctr(const Schedules& s, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks,
                   std::uint8_t* counter) {
    ReferenceCounter c = ReferenceCounter::from_bytes(counter);
    std::uint8_t block[16], keystream[16];
    for (std::size_t i = 0; i < blocks; ++i, c.increment()) {
        c.to_bytes(block);
        aes256_portable().block.encrypt_block(block, keystream, s.enc);
        xor16(out + 16 * i, in + 16 * i, keystream);
    }
    c.to_bytes(counter);
}

struct Kernel {
    const char* name;
    std::size_t chain_size;  // bytes of iv or counter carried in and out
    void (*run)(const Aes256Implementation&, const Schedules&, const std::uint8_t*, std::uint8_t*, std::size_t,
                std::uint8_t*);
    Mode reference;
};

using Impl = Aes256Implementation;
using u8 = std::uint8_t;

const Kernel KERNELS[] = {
    {"ecb_encrypt", 0,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8*) {
         i.ecb.encrypt(in, out, n, s.enc);
     },
     reference_ecb_encrypt},
    {"ecb_decrypt", 0,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8*) {
         i.ecb.decrypt(in, out, n, s.dec);
     },
     reference_ecb_decrypt},
    {"cbc_encrypt", 16,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.cbc.encrypt(in, out, n, s.enc, CbcChain(c, 16));
     },
     reference_cbc_encrypt},
    {"cbc_decrypt", 16,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.cbc.decrypt(in, out, n, s.dec, CbcChain(c, 16));
     },
     reference_cbc_decrypt},
    {"ige_encrypt", 32,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.ige.encrypt(in, out, n, s.enc, IgeChain(c, 32));
     },
     reference_ige_encrypt},
    {"ige_decrypt", 32,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         i.ige.decrypt(in, out, n, s.dec, IgeChain(c, 32));
     },
     reference_ige_decrypt},
    {"ctr_xor", 16,
     [](const Impl& i, const Schedules& s, const u8* in, u8* out, std::size_t n, u8* c) {
         kestrine::Counter128 counter = kestrine::Counter128::load(std::span<const std::uint8_t, 16>(c, 16));
         i.ctr.apply(in, out, n, s.enc, counter);
         counter.store(std::span<std::uint8_t, 16>(c, 16));
     },
     reference_ctr},
};

const Kernel& kernel_named(const std::string& name) {
    for (const Kernel& k : KERNELS)
        if (name == k.name) return k;
    throw std::invalid_argument(name);
}

// `size` bytes at a chosen misalignment, with guard bytes on both sides.
class Guarded {
public:
    static constexpr std::size_t GUARD = 64;
    static constexpr std::uint8_t FILL = 0xA5;

    Guarded(const std::uint8_t* content, std::size_t size, std::size_t misalign)
        : bytes_(size + 2 * GUARD + 16, FILL), offset_(GUARD + misalign % 16), size_(size) {
        if (size != 0) std::memcpy(data(), content, size);
    }

    std::uint8_t* data() { return bytes_.data() + offset_; }
    bool holds(const std::uint8_t* expected) const {
        return size_ == 0 || std::memcmp(bytes_.data() + offset_, expected, size_) == 0;
    }
    bool guards_intact() const {
        for (std::size_t i = 0; i < bytes_.size(); ++i)
            if ((i < offset_ || i >= offset_ + size_) && bytes_[i] != FILL) return false;
        return true;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t offset_, size_;
};

// Runs `kernel` of `impl` and the reference on the same input and chaining value; the
// buffers sit at different misalignments so that no kernel may assume aligned data.
::testing::AssertionResult agrees(const Impl& impl, const Kernel& kernel, const std::uint8_t* key,
                                  const std::vector<std::uint8_t>& input, const std::uint8_t* chain,
                                  std::size_t misalign) {
    const std::size_t blocks = input.size() / 16;
    const Schedules reference_keys(aes256_portable(), key);
    std::vector<std::uint8_t> expected(input.size());
    std::uint8_t expected_chain[32] = {};
    std::memcpy(expected_chain, chain, kernel.chain_size);
    kernel.reference(reference_keys, input.data(), expected.data(), blocks, expected_chain);

    const Schedules keys(impl, key);
    Guarded in(input.data(), input.size(), misalign);
    const std::vector<std::uint8_t> stale(input.size(), 0x5A);  // every output byte must be written
    Guarded out(stale.data(), input.size(), misalign * 7 + 3);
    Guarded chaining(chain, kernel.chain_size, misalign * 3 + 1);
    kernel.run(impl, keys, in.data(), out.data(), blocks, chaining.data());

    if (!out.holds(expected.data())) {
        std::size_t block = 0;
        while (std::memcmp(out.data() + 16 * block, &expected[16 * block], 16) == 0) ++block;
        return ::testing::AssertionFailure() << "output differs from block " << block << " on";
    }
    if (!chaining.holds(expected_chain)) return ::testing::AssertionFailure() << "chaining value out differs";
    if (!out.guards_intact()) return ::testing::AssertionFailure() << "wrote outside the output";
    if (!chaining.guards_intact()) return ::testing::AssertionFailure() << "wrote outside the chaining value";
    if (!in.holds(input.data()) || !in.guards_intact()) return ::testing::AssertionFailure() << "wrote into the input";
    return ::testing::AssertionSuccess();
}

class KernelTest : public test::ImplementationTest {};

TEST_P(KernelTest, EveryKernelAgreesWithTheReferenceAtEveryCount) {
    std::vector<std::size_t> counts;
    for (std::size_t n = 0; n <= 40; ++n) counts.push_back(n);
    for (std::size_t n : {63u, 64u, 65u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 4099u}) counts.push_back(n);

    std::mt19937_64 rng(2024);
    for (const Kernel& kernel : KERNELS)
        for (std::size_t blocks : counts) {
            std::uint8_t key[32], chain[32];
            std::vector<std::uint8_t> input(16 * blocks);
            test::fill_random(rng, key, sizeof key);
            test::fill_random(rng, chain, sizeof chain);
            test::fill_random(rng, input.data(), input.size());
            EXPECT_TRUE(agrees(impl(), kernel, key, input, chain, blocks))
                << kernel.name << ", " << blocks << " blocks";
        }
}

TEST_P(KernelTest, CtrCarriesAcrossCounterBoundariesInsideABatch) {
    struct Boundary {
        const char* name;
        ReferenceCounter value;  // the counter value crossed
    };
    const Boundary boundaries[] = {
        {"2^32, upper bits set", {0x0123456789ABCDEF, 0x0000000100000000}},
        {"2^64", {1, 0}},
        {"2^64, upper bits set", {0xFEDCBA9876543211, 0}},
        {"2^128", {0, 0}},  // wraps to zero
    };
    const Kernel& ctr = kernel_named("ctr_xor");
    std::mt19937_64 rng(77);
    for (const Boundary& boundary : boundaries)
        for (std::uint64_t before = 1; before <= 40; ++before)
            for (std::size_t blocks : {std::size_t(before), std::size_t{48}}) {
                std::uint8_t key[32], counter[16];
                test::fill_random(rng, key, sizeof key);
                boundary.value.minus(before).to_bytes(counter);
                std::vector<std::uint8_t> input(16 * blocks);
                test::fill_random(rng, input.data(), input.size());
                EXPECT_TRUE(agrees(impl(), ctr, key, input, counter, before))
                    << boundary.name << ", from " << before << " before, " << blocks << " blocks";
                if (blocks == before) {
                    // Ending exactly on the boundary leaves the counter at the boundary value.
                    const Schedules keys(impl(), key);
                    std::uint8_t expected[16];
                    boundary.value.to_bytes(expected);
                    std::vector<std::uint8_t> out(input.size());
                    ctr.run(impl(), keys, input.data(), out.data(), blocks, counter);
                    EXPECT_EQ(0, std::memcmp(counter, expected, 16)) << boundary.name << ", " << before;
                }
            }
}

TEST_P(KernelTest, MatchesNistSp80038aVectors) {
    // NIST SP 800-38A F.1.5, F.2.5 and F.5.5: AES-256 over four blocks.
    const auto key = test::hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const auto plain = test::hex_bytes(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Vector {
        const char* encrypt;
        const char* decrypt;
        const char* chain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"ecb_encrypt", "ecb_decrypt", "",
         "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
         "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
        {"cbc_encrypt", "cbc_decrypt", "000102030405060708090a0b0c0d0e0f",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
        {"ctr_xor", "ctr_xor", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
         "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
    };
    const Schedules keys(impl(), key.data());
    for (const Vector& v : vectors) {
        const auto cipher = test::hex_bytes(v.cipher);
        for (bool encrypting : {true, false}) {
            const auto& source = encrypting ? plain : cipher;
            const auto& expected = encrypting ? cipher : plain;
            auto chain = test::hex_bytes(v.chain);
            chain.resize(16);
            std::vector<std::uint8_t> out(source.size());
            const Kernel& kernel = kernel_named(encrypting ? v.encrypt : v.decrypt);
            kernel.run(impl(), keys, source.data(), out.data(), 4, chain.data());
            EXPECT_EQ(out, expected) << kernel.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, KernelTest, ::testing::ValuesIn(test::known_implementations()),
                         test::known_name);

TEST(Aes256Selection, EveryRunnableImplementationIsKnownToTheTests) {
    const auto known = test::known_implementations();
    for (const Aes256Implementation* runnable : aes256_implementations()) {
        const auto it = std::find_if(known.begin(), known.end(),
                                     [&](const test::KnownImplementation& k) { return k.find() == runnable; });
        ASSERT_NE(it, known.end()) << runnable->name << " is not in test::known_implementations()";
        EXPECT_STREQ(it->name, runnable->name);
        EXPECT_EQ(runnable->hardware, std::string(runnable->name) != "portable") << runnable->name;
    }
}

// The flags Linux reports in /proc/cpuinfo, which already take the OS's register-state
// support into account; an independent view of what the switch should find.
TEST(Aes256Selection, DetectionAgreesWithTheOperatingSystemsCpuFlags) {
#if !defined(__x86_64__) || !defined(__linux__)
    GTEST_SKIP() << "needs Linux on x86-64";
#else
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(cpuinfo, line))
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string flag; words >> flag;) flags.insert(flag);
            break;
        }
    if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const auto has = [&](const char* flag) { return flags.count(flag) != 0; };
    const bool aesni = has("aes") && has("ssse3") && has("sse4_1");
    const bool vaes = aesni && has("vaes") && has("avx2") && has("avx");
    EXPECT_EQ(aes256_implementation_named("aesni") != nullptr, aesni);
    EXPECT_EQ(aes256_implementation_named("vaes") != nullptr, vaes);
    EXPECT_STREQ(aes256_implementation().name, vaes ? "vaes" : aesni ? "aesni" : "portable");
#endif
}

}  // namespace
}  // namespace kestrine
