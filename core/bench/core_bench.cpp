// Throughput of every kernel of every AES implementation this processor runs.
//
//   kestrine_core_bench [bytes ...]      default: 16384 1048576
//
// Each figure is the median of SAMPLES timed samples taken after a warm-up; a sample repeats
// the call until it has lasted at least MIN_SAMPLE. Cycles per byte come from the time-stamp
// counter, which ticks at the nominal clock: approximate when the core boosts. The last
// column is the speed relative to the portable implementation on the same kernel and size.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "aes256_implementation.hpp"

namespace {

using namespace kestrine;
using Clock = std::chrono::steady_clock;

constexpr int SAMPLES = 9;
constexpr auto MIN_SAMPLE = std::chrono::milliseconds(20);

struct Keys {
    Aes256EncKey enc;
    Aes256DecKey dec;
};

// The chaining values the kernels carry from call to call.
struct Chains {
    std::uint8_t iv[32] = {};
    Counter128 counter;
};

struct Kernel {
    const char* name;
    void (*run)(const Aes256Implementation&, const Keys&, const std::uint8_t*, std::uint8_t*, std::size_t, Chains&);
};

using Impl = Aes256Implementation;
using u8 = std::uint8_t;

const Kernel KERNELS[] = {
    {"ecb enc", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
                   Chains&) { i.ecb.encrypt(in, out, n, k.enc); }},
    {"ecb dec", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
                   Chains&) { i.ecb.decrypt(in, out, n, k.dec); }},
    {"ige enc", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
                   Chains& c) { i.ige.encrypt(in, out, n, k.enc, IgeChain(c.iv)); }},
    {"ige dec", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
                   Chains& c) { i.ige.decrypt(in, out, n, k.dec, IgeChain(c.iv)); }},
    {"cbc enc", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
                   Chains& c) { i.cbc.encrypt(in, out, n, k.enc, CbcChain(c.iv, 16)); }},
    {"cbc dec", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
                   Chains& c) { i.cbc.decrypt(in, out, n, k.dec, CbcChain(c.iv, 16)); }},
    {"ctr", [](const Impl& i, const Keys& k, const u8* in, u8* out, std::size_t n,
               Chains& c) { i.ctr.apply(in, out, n, k.enc, c.counter); }},
};

std::uint64_t ticks() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

struct Figure {
    double seconds_per_call;
    double ticks_per_call;
};

// Median over the samples of the time of one call.
template <class Call>
Figure measure(Call&& call) {
    std::size_t repeats = 1;
    for (;;) {  // warm-up, and the repeat count that makes a sample long enough
        const auto start = Clock::now();
        for (std::size_t r = 0; r < repeats; ++r) call();
        if (Clock::now() - start >= MIN_SAMPLE) break;
        repeats *= 2;
    }
    std::vector<Figure> samples;
    for (int s = 0; s < SAMPLES; ++s) {
        const auto start = Clock::now();
        const std::uint64_t start_ticks = ticks();
        for (std::size_t r = 0; r < repeats; ++r) call();
        const std::uint64_t end_ticks = ticks();
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        samples.push_back({elapsed.count() / double(repeats), double(end_ticks - start_ticks) / double(repeats)});
    }
    std::sort(samples.begin(), samples.end(),
              [](const Figure& a, const Figure& b) { return a.seconds_per_call < b.seconds_per_call; });
    return samples[samples.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const unsigned long long size = std::strtoull(argv[i], nullptr, 10);
        if (size == 0 || size % 16 != 0) {
            std::fprintf(stderr, "usage: %s [bytes ...]  (each a positive multiple of 16)\n", argv[0]);
            return 2;
        }
        sizes.push_back(size);
    }
    if (sizes.empty()) sizes = {16384, 1048576};

    std::mt19937_64 rng(1);
    std::array<std::uint8_t, 32> key;
    for (auto& byte : key) byte = static_cast<std::uint8_t>(rng());
    const auto implementations = aes256_implementations();

    std::printf("%10s  %-8s  %-9s  %10s  %8s  %10s\n", "bytes", "kernel", "impl", "MB/s", "c/B(tsc)", "x portable");
    for (std::size_t size : sizes) {
        std::vector<std::uint8_t> input(size), output(size);
        for (auto& byte : input) byte = static_cast<std::uint8_t>(rng());
        for (const Kernel& kernel : KERNELS) {
            double portable_seconds = 0;
            // Portable last in the list; measure it first so every row can show the ratio.
            std::vector<const Aes256Implementation*> order(implementations.rbegin(), implementations.rend());
            for (const Aes256Implementation* impl : order) {
                Keys keys;
                impl->block.expand_enc_key(key, keys.enc);
                impl->block.expand_dec_key(key, keys.dec);
                Chains chains;
                const Figure f =
                    measure([&] { kernel.run(*impl, keys, input.data(), output.data(), size / 16, chains); });
                if (impl == order.front()) portable_seconds = f.seconds_per_call;
                std::printf("%10zu  %-8s  %-9s  %10.1f  %8.2f  %10.1f\n", size, kernel.name, impl->name,
                            double(size) / f.seconds_per_call / 1e6, f.ticks_per_call / double(size),
                            portable_seconds / f.seconds_per_call);
            }
        }
    }
    return 0;
}
