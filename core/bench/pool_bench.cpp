// The worker pool's payoff: CTR and CBC decryption on the calling thread against the chunked
// path on the shared pool, on the same input.
//
//   kestrine_pool_bench            (KESTRINE_NUM_THREADS sets the pool size as usual)
//
// "busy" figures time calls back to back, so the workers may still be polling from the call
// before; each is the median of SAMPLES samples taken after a warm-up, a sample repeating the
// call until it has lasted MIN_SAMPLE. "after idle" figures time single calls that each follow
// a pause long enough for every worker to have gone to sleep, so they include the full wake-up;
// each is the median of IDLE_SAMPLES calls. Both columns of a row run interleaved, so drift in
// the clock speed hits them alike.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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

constexpr int SAMPLES = 15;
constexpr auto MIN_SAMPLE = std::chrono::milliseconds(20);
constexpr int IDLE_SAMPLES = 41;
constexpr auto IDLE_PAUSE = std::chrono::milliseconds(3);

using Call = std::function<void()>;

double seconds_per_call_busy(const Call& call) {
    std::size_t calls = 0;
    const auto start = Clock::now();
    do {
        call();
        ++calls;
    } while (Clock::now() - start < MIN_SAMPLE);
    return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(calls);
}

double seconds_per_call_after_idle(const Call& call) {
    std::this_thread::sleep_for(IDLE_PAUSE);
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Medians of the two calls, sampled alternately.
std::pair<double, double> compare(const Call& a, const Call& b, double (*sample)(const Call&), int samples) {
    for (int i = 0; i < 3; ++i) {
        a();
        b();
    }
    std::vector<double> ta, tb;
    for (int i = 0; i < samples; ++i) {
        ta.push_back(sample(a));
        tb.push_back(sample(b));
    }
    return {median(ta), median(tb)};
}

struct Row {
    const char* mode;
    std::size_t size;
    Call sequential, parallel;
};

void print_row(const Row& row) {
    const auto [seq, par] = compare(row.sequential, row.parallel, seconds_per_call_busy, SAMPLES);
    const auto [seq_idle, par_idle] = compare(row.sequential, row.parallel, seconds_per_call_after_idle, IDLE_SAMPLES);
    const double mib = static_cast<double>(row.size) / (1 << 20);
    std::printf("%-12s %7zu KiB | %9.1f %9.1f %6.2fx %8.0f %8.0f | %9.1f %9.1f %6.2fx\n", row.mode, row.size >> 10,
                seq * 1e6, par * 1e6, seq / par, mib / seq, mib / par, seq_idle * 1e6, par_idle * 1e6,
                seq_idle / par_idle);
}

}  // namespace

int main() {
    std::mt19937_64 rng(1);
    std::uint8_t key_bytes[32];
    for (auto& b : key_bytes) b = static_cast<std::uint8_t>(rng());
    Aes256EncKey enc;
    Aes256DecKey dec;
    expand_enc_key(key_bytes, enc);
    expand_dec_key(key_bytes, dec);

    std::printf("implementation %s, pool threads %zu\n", aes256_implementation().name,
                shared_worker_pool().thread_count());
    std::printf("%-12s %11s | %9s %9s %7s %8s %8s | %9s %9s %7s\n", "", "", "busy: seq", "par", "", "seq", "par",
                "idle: seq", "par", "");
    std::printf("%-12s %11s | %9s %9s %7s %8s %8s | %9s %9s %7s\n", "mode", "size", "us/call", "us/call", "speedup",
                "MiB/s", "MiB/s", "us/call", "us/call", "speedup");

    for (std::size_t size : {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{16} << 20}) {
        std::vector<std::uint8_t> in(size), out(size);
        for (auto& b : in) b = static_cast<std::uint8_t>(rng());
        std::uint8_t counter[16] = {}, iv[16] = {};
        std::uint8_t state = 0;

        print_row({"ctr", size, [&] { ctr256_apply_sequential(in, enc, counter, state, out); },
                   [&] { ctr256_apply_span(in, enc, counter, state, out); }});
        print_row({"cbc decrypt", size, [&] { cbc256_decrypt_sequential(in, out, dec, iv); },
                   [&] { cbc256_decrypt_span(in, out, dec, iv); }});
    }
    return 0;
}
