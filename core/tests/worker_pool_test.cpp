// The worker pool: every index runs exactly once and never on the submitter, faults come back
// to the submitter only after every running body has stopped, several submitters share a pool,
// the thread-count setting, nested submission, and a parallel loop in a forked child.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contract.hpp"
#include "worker_pool.hpp"

#if defined(__SANITIZE_THREAD__)
#define KESTRINE_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KESTRINE_TEST_TSAN 1
#endif
#endif

#ifdef KESTRINE_TEST_TSAN
// ThreadSanitizer kills a child that starts threads after a multi-threaded fork unless told
// otherwise, and starting them is what the fork test checks.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace kestrine {
namespace {

using namespace std::chrono_literals;

// Runs one loop and checks that each index ran exactly once, on a thread other than this one.
void expect_each_index_once(WorkerPool& pool, std::size_t count) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<int> on_submitter{0}, out_of_range{0};
    const auto submitter = std::this_thread::get_id();
    pool.parallel_for(count, [&](std::size_t i) {
        if (i >= count) {
            out_of_range.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        hits[i].fetch_add(1, std::memory_order_relaxed);
        if (std::this_thread::get_id() == submitter) on_submitter.fetch_add(1, std::memory_order_relaxed);
    });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(1, hits[i].load()) << "index " << i << " of " << count;
    EXPECT_EQ(0, out_of_range.load()) << count;
    EXPECT_EQ(0, on_submitter.load()) << count;
}

class WorkerPoolSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WorkerPoolSizes, RunsEveryIndexExactlyOnceOffTheSubmitter) {
    WorkerPool pool(GetParam());
    EXPECT_EQ(GetParam(), pool.thread_count());
    for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) expect_each_index_once(pool, count);
}

TEST_P(WorkerPoolSizes, BackToBackAndSpacedLoopsAllComplete) {
    // Alternates loops that arrive while workers still poll with loops that find them asleep.
    WorkerPool pool(GetParam());
    for (int round = 0; round < 40; ++round) {
        expect_each_index_once(pool, 3 + round % 5);
        if (round % 10 == 9) std::this_thread::sleep_for(5ms);
    }
}

TEST_P(WorkerPoolSizes, FaultReachesSubmitterAfterRunningBodiesStopped) {
    WorkerPool pool(GetParam());
    std::atomic<bool> thrown{false};
    std::atomic<int> running{0}, started{0}, finished{0};
    try {
        pool.parallel_for(1000, [&](std::size_t i) {
            started.fetch_add(1);
            running.fetch_add(1);
            if (i == 0) {
                // Fail only once every thread holds a body, so that each of them must notice.
                const auto give_up = std::chrono::steady_clock::now() + 10s;
                while (static_cast<std::size_t>(started.load()) < pool.thread_count() &&
                       std::chrono::steady_clock::now() < give_up)
                    std::this_thread::yield();
                running.fetch_sub(1);
                thrown.store(true);
                throw ContractFault("body %zu failed", i);
            }
            // Hold every other body until the fault is on its way, then a little longer, so
            // that a pool returning early would be caught with bodies still running.
            while (!thrown.load()) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);
            running.fetch_sub(1);
            finished.fetch_add(1);
        });
        FAIL() << "no fault";
    } catch (const ContractFault& fault) {
        EXPECT_STREQ("body 0 failed", fault.what());
    }
    EXPECT_EQ(0, running.load());
    // Each thread ran only the body it held when the fault came; the rest were skipped.
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(started.load()));
    const int started_at_return = started.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(started_at_return, started.load());
    EXPECT_EQ(started_at_return - 1, finished.load());
    expect_each_index_once(pool, 50);  // the pool still serves loops
}

INSTANTIATE_TEST_SUITE_P(Threads, WorkerPoolSizes, ::testing::Values(1u, 2u, 8u));

TEST(WorkerPool, CarriesAnyExceptionTypeAndOnlyOne) {
    WorkerPool pool(4);
    EXPECT_THROW(pool.parallel_for(10,
                                   [](std::size_t i) {
                                       if (i == 5) throw std::runtime_error("five");
                                   }),
                 std::runtime_error);
    // Every body throws: exactly one exception arrives, and it is one of theirs.
    try {
        pool.parallel_for(64, [](std::size_t i) { throw ContractFault("index %zu", i); });
        FAIL() << "no fault";
    } catch (const ContractFault& fault) {
        EXPECT_EQ(0, std::string(fault.what()).rfind("index ", 0)) << fault.what();
    }
}

TEST(WorkerPool, ConcurrentSubmittersEachGetTheirOwnLoop) {
    WorkerPool pool(2);
    constexpr int SUBMITTERS = 4, LOOPS = 60;
    std::atomic<int> mismatches{0}, faults_seen{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < SUBMITTERS; ++t)
        submitters.emplace_back([&, t] {
            for (int loop = 0; loop < LOOPS; ++loop) {
                const std::size_t count = 1 + static_cast<std::size_t>((t * 7 + loop * 13) % 97);
                std::vector<std::atomic<int>> hits(count);
                // Submitter 0 fails every fifth loop; the others must not notice.
                const bool fail = t == 0 && loop % 5 == 0;
                try {
                    pool.parallel_for(count, [&](std::size_t i) {
                        hits[i].fetch_add(1);
                        if (fail && i == count / 2) throw ContractFault("submitter %d", t);
                    });
                    if (fail) mismatches.fetch_add(1);
                } catch (const ContractFault&) {
                    if (!fail) mismatches.fetch_add(1);
                    faults_seen.fetch_add(1);
                    continue;  // skipped indices are allowed on a failed loop
                }
                for (std::size_t i = 0; i < count; ++i)
                    if (hits[i].load() != 1) mismatches.fetch_add(1);
            }
        });
    for (std::thread& s : submitters) s.join();
    EXPECT_EQ(0, mismatches.load());
    EXPECT_EQ(LOOPS / 5, faults_seen.load());
}

TEST(WorkerPool, BodySubmittingToItsOwnPoolIsAFault) {
    WorkerPool pool(2);
    EXPECT_THROW(pool.parallel_for(4, [&](std::size_t) { pool.parallel_for(2, [](std::size_t) {}); }), ContractFault);
    // A body may use a different pool.
    WorkerPool other(1);
    std::atomic<int> inner{0};
    pool.parallel_for(4, [&](std::size_t) { other.parallel_for(3, [&](std::size_t) { inner.fetch_add(1); }); });
    EXPECT_EQ(12, inner.load());
}

TEST(WorkerPool, WorkersSizedToTheAllowedProcessorsEachKeepToOne) {
#if !defined(__linux__)
    GTEST_SKIP() << "workers are kept to processors on Linux only";
#else
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed));
    const auto processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
    if (processors < 2) GTEST_SKIP() << "needs at least two processors to pin to";
    WorkerPool pool(processors);
    std::mutex seen_mutex;
    std::set<std::thread::id> threads;
    std::set<int> cpus;
    bool each_pinned_to_one = true;
    std::atomic<std::size_t> arrived{0};
    pool.parallel_for(processors, [&](std::size_t) {
        // Hold every body until all workers have one, so that each worker reports itself.
        arrived.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < processors && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        cpu_set_t own;
        CPU_ZERO(&own);
        pthread_getaffinity_np(pthread_self(), sizeof own, &own);
        std::lock_guard lock(seen_mutex);
        threads.insert(std::this_thread::get_id());
        each_pinned_to_one = each_pinned_to_one && CPU_COUNT(&own) == 1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &own)) {
                EXPECT_TRUE(CPU_ISSET(cpu, &allowed)) << cpu;
                cpus.insert(cpu);
            }
    });
    EXPECT_EQ(processors, threads.size());
    EXPECT_TRUE(each_pinned_to_one);
    EXPECT_EQ(processors, cpus.size());  // distinct processors
#endif
}

TEST(WorkerPool, SizeOutsideTheRangeIsAFault) {
    EXPECT_THROW(WorkerPool(0), ContractFault);
    EXPECT_THROW(WorkerPool(MAX_POOL_THREADS + 1), ContractFault);
}

TEST(WorkerPoolSetting, ThreadCountFromSettingAndProcessors) {
    struct Case {
        const char* setting;
        long processors;
        std::size_t expected;
    };
    const Case cases[] = {
        {"4", 2, 4},
        {"1", 8, 1},
        {"1024", 2, 1024},
        {"0008", 2, 8},
        {nullptr, 6, 6},  // unset
        {"", 6, 6},
        {"0", 6, 6},
        {"-3", 6, 6},
        {"+3", 6, 6},
        {" 3", 6, 6},
        {"3 ", 6, 6},
        {"3x", 6, 6},
        {"x3", 6, 6},
        {"2.5", 6, 6},
        {"1025", 6, 6},
        {"99999999999999999999999999", 6, 6},
        {"many", 6, 6},
        {nullptr, 0, 1},  // processor count unknown
        {nullptr, -1, 1},
        {"junk", -1, 1},
        {nullptr, 5000, MAX_POOL_THREADS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, thread_count_for(c.setting, c.processors))
            << (c.setting ? c.setting : "(unset)") << " with " << c.processors << " processors";
}

TEST(WorkerPoolShared, UsesTheConfiguredSize) {
    WorkerPool& pool = shared_worker_pool();
    EXPECT_EQ(&pool, &shared_worker_pool());
    EXPECT_EQ(configured_thread_count(), pool.thread_count());
    expect_each_index_once(pool, 33);
}

#if !defined(_WIN32)

// Waits for the child up to `limit`; a child that hangs is killed and reported as such.
std::string wait_for_child(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0) return "waitpid failed";
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return "child hung in its parallel loop";
        }
        std::this_thread::sleep_for(10ms);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    if (WIFEXITED(status)) return "child exited with " + std::to_string(WEXITSTATUS(status));
    return "child died of signal " + std::to_string(WTERMSIG(status));
}

int child_loop_status() {
    try {
        std::vector<std::atomic<int>> hits(64);
        parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
        for (const auto& h : hits)
            if (h.load() != 1) return 2;
        return 0;
    } catch (...) {
        return 3;
    }
}

#endif

TEST(WorkerPoolShared, ForkedChildRunsParallelLoops) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no fork";
#else
    // qemu-user stops a child forked after threads have started with an assertion of its own.
    // The runner of emulated tests names the emulator.
    if (const char* emulator = std::getenv("KESTRINE_TEST_EMULATOR"); emulator && std::string(emulator) == "qemu-user")
        GTEST_SKIP() << "qemu-user cannot run a child forked after threads have started";
    // The parent's pool is running (and its workers are possibly still polling) when it forks.
    // Each worker first takes one index and holds it until all have one, so that none is still
    // starting at the fork: a sanitizer's runtime holds its own locks while it sets a new thread
    // up, and a child forked then would inherit them held.
    const std::size_t workers = shared_worker_pool().thread_count();
    std::atomic<std::size_t> arrived{0};
    parallel_for(workers, [&](std::size_t) {
        arrived.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (arrived.load() < workers && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
    ASSERT_EQ(workers, arrived.load());
    std::atomic<int> parent_hits{0};
    parallel_for(16, [&](std::size_t) { parent_hits.fetch_add(1); });
    ASSERT_EQ(16, parent_hits.load());

    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        int status = child_loop_status();
        if (status == 0) status = child_loop_status();  // and the fresh pool serves more than one
        _exit(status);
    }
    EXPECT_EQ("", wait_for_child(child, std::chrono::seconds(30)));

    parent_hits.store(0);
    parallel_for(16, [&](std::size_t) { parent_hits.fetch_add(1); });
    EXPECT_EQ(16, parent_hits.load());
#endif
}

}  // namespace
}  // namespace kestrine
