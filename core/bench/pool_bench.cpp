// The worker pool's payoff: CTR and CBC decryption on the calling thread against the chunked
// path on the shared pool, on the same input.
//
//   kestrine_pool_bench [-r REPS] [-s KIB]...    (KESTRINE_NUM_THREADS sets the pool size as usual)
//
// -s picks the sizes in KiB (repeatable; default 256, 1024 and 16384), -r the repetitions
// per column (default 201 for 256 KiB, fewer for larger sizes).
//
// "busy" times calls back to back, so the workers may still be polling from the call before:
// a sample is one untimed call followed by a timed batch of calls, the batch lasting about
// BATCH. "after idle" times single calls that each follow a pause long enough for every worker
// to have gone to sleep, so they include the full wake-up. Sequential and parallel samples
// alternate, in ABBA order, so that drift and other tenants of the machine hit both alike.
// Each column shows the median and, in brackets, the quartiles of its samples; "speedup" is
// the median of the per-repetition ratios seq/par with its quartiles, and "win" the share of
// repetitions in which the parallel call was not slower.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "aes256_implementation.hpp"
#include "cbc256.hpp"
#include "ctr256.hpp"
#include "worker_pool.hpp"

namespace {

using namespace kestrine;
using Clock = std::chrono::steady_clock;

constexpr auto BATCH = std::chrono::microseconds(1000);
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(3);

using Call = std::function<void()>;

double elapsed(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds per call over a batch of `calls` calls that follows one untimed call.
double sample_busy(const Call& call, std::size_t calls) {
    call();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < calls; ++i) call();
    return elapsed(start) / static_cast<double>(calls);
}

double sample_after_idle(const Call& call, std::size_t) {
    std::this_thread::sleep_for(IDLE_PAUSE);
    const auto start = Clock::now();
    call();
    return elapsed(start);
}

struct Quartiles {
    double q1, median, q3;
};

Quartiles quartiles(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double f) { return v[static_cast<std::size_t>(f * static_cast<double>(v.size() - 1) + 0.5)]; };
    return {at(0.25), at(0.5), at(0.75)};
}

struct Comparison {
    Quartiles seq, par, ratio;
    double wins;
};

Comparison compare(const Call& seq, const Call& par, double (*sample)(const Call&, std::size_t), std::size_t calls,
                   int reps) {
    std::vector<double> ts, tp, ratio;
    int wins = 0;
    for (int i = 0; i < reps; ++i) {
        double s, p;
        if (i % 2 == 0) {
            s = sample(seq, calls);
            p = sample(par, calls);
        } else {
            p = sample(par, calls);
            s = sample(seq, calls);
        }
        ts.push_back(s);
        tp.push_back(p);
        ratio.push_back(s / p);
        wins += p <= s;
    }
    return {quartiles(ts), quartiles(tp), quartiles(ratio), static_cast<double>(wins) / reps};
}

void print_comparison(const char* mode, std::size_t size, const char* kind, const Comparison& c) {
    std::printf("%-11s %6zu KiB %-5s | %7.1f [%7.1f %7.1f] | %7.1f [%7.1f %7.1f] | %5.2fx [%5.2f %5.2f] %4.0f%%\n",
                mode, size >> 10, kind, c.seq.median * 1e6, c.seq.q1 * 1e6, c.seq.q3 * 1e6, c.par.median * 1e6,
                c.par.q1 * 1e6, c.par.q3 * 1e6, c.ratio.median, c.ratio.q1, c.ratio.q3, c.wins * 100);
    std::fflush(stdout);
}

void run_row(const char* mode, std::size_t size, const Call& seq, const Call& par, int reps) {
    // Warm up, and size the busy batch from the sequential call.
    for (int i = 0; i < 20; ++i) {
        seq();
        par();
    }
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) seq();
    const double per_call = elapsed(start) / 10;
    const std::size_t calls =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::chrono::duration<double>(BATCH).count() / per_call));
    print_comparison(mode, size, "busy", compare(seq, par, sample_busy, calls, reps));
    print_comparison(mode, size, "idle", compare(seq, par, sample_after_idle, 1, reps));
}

[[noreturn]] void usage(const char* program) {
    std::fprintf(stderr, "usage: %s [-r REPS] [-s KIB]...\n", program);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 0;
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "-r") == 0)
            reps = std::atoi(argv[++i]);
        else if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0)
            sizes.push_back(static_cast<std::size_t>(std::atol(argv[++i])) << 10);
        else
            usage(argv[0]);
    }
    if (reps < 0 || std::find(sizes.begin(), sizes.end(), std::size_t{0}) != sizes.end()) usage(argv[0]);
    if (sizes.empty()) sizes = {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{16} << 20};

    std::mt19937_64 rng(1);
    std::uint8_t key_bytes[32];
    for (auto& b : key_bytes) b = static_cast<std::uint8_t>(rng());
    Aes256EncKey enc;
    Aes256DecKey dec;
    expand_enc_key(key_bytes, enc);
    expand_dec_key(key_bytes, dec);

    std::printf("implementation %s, pool threads %zu; times in us: median [quartiles]\n", aes256_implementation().name,
                shared_worker_pool().thread_count());
    std::printf("%-11s %10s %-5s | %-25s | %-25s | %-21s %4s\n", "mode", "size", "", "sequential", "parallel",
                "speedup seq/par", "win");

    for (const std::size_t size : sizes) {
        const int row_reps = reps != 0 ? reps : size <= (std::size_t{256} << 10) ? 201 : size <= (1 << 20) ? 101 : 31;
        std::vector<std::uint8_t> in(size), out(size);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        std::uint8_t counter[16] = {}, iv[16] = {};
        std::uint8_t state = 0;

        run_row(
            "ctr", size, [&] { ctr256_apply_sequential(in, enc, counter, state, out); },
            [&] { ctr256_apply_span(in, enc, counter, state, out); }, row_reps);
        run_row(
            "cbc decrypt", size, [&] { cbc256_decrypt_sequential(in, out, dec, iv); },
            [&] { cbc256_decrypt_span(in, out, dec, iv); }, row_reps);
    }
    return 0;
}
