// A fixed set of threads serving indexed loops that other threads submit.
//
// A loop is a Job record on the submitter's stack, queued under the pool mutex. Workers join
// the job at the head of the queue and claim its indices one at a time from an atomic counter.
// The worker that finds the indices exhausted (or the loop failed) unlinks the job, so no one
// else can join it; the last worker to leave it tells the submitter, which may then return and
// take the record with it.
#include "worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "contract.hpp"
#include "platform.hpp"

namespace kestrine {
namespace {

// How long a worker that ran out of work keeps polling for the next loop before it sleeps.
// Back-to-back calls then skip the wake-up; an idle pool costs nothing after this.
constexpr auto IDLE_SPIN = std::chrono::microseconds(200);

// How long a submitter polls for the end of its loop before it sleeps. Waking a sleeping
// thread costs around 10 us on a virtual machine, as much as a third of the smallest loop
// (four 64 KiB chunks), so short loops are awaited this way; long ones pay the wake-up once.
constexpr auto SUBMITTER_SPIN = std::chrono::microseconds(50);

// Polls `ready` until it holds or `limit` has passed, yielding the processor every
// `yield_every` polls so that a thread waiting for this one's processor is not held up.
template <class Ready>
bool poll_until(Ready ready, std::chrono::microseconds limit, unsigned yield_every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (unsigned round = 1;; ++round) {
        if (ready()) return true;
        if (round % yield_every == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::yield();
        } else {
            platform::cpu_relax();
        }
    }
}

struct Job {
    void (*invoke)(void*, std::size_t);
    void* context;
    std::size_t count;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;  // written once, by the body that set `failed`

    // Guarded by the pool mutex, except `finished`, which the submitter may also poll.
    Job* prev = nullptr;
    Job* following = nullptr;
    bool queued = false;
    std::size_t workers = 0;
    bool submitter_waiting = false;
    std::atomic<bool> finished{false};
    std::condition_variable done;

    Job(void (*invoke_)(void*, std::size_t), void* context_, std::size_t count_)
        : invoke(invoke_), context(context_), count(count_) {}

    // Runs indices until none are left or a body has thrown. Returns with the job exhausted,
    // so the caller must retire it.
    void run_indices() noexcept {
        while (!failed.load(std::memory_order_relaxed)) {
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            try {
                invoke(context, index);
            } catch (...) {
                if (!failed.exchange(true, std::memory_order_acq_rel)) error = std::current_exception();
                return;
            }
        }
    }
};

}  // namespace

struct WorkerPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    Job* head = nullptr;
    Job* tail = nullptr;
    std::size_t sleeping = 0;
    bool stopping = false;
    // Bumped for every queued job, so spinning workers notice new work without the mutex.
    std::atomic<std::uint64_t> posted{0};
    std::vector<std::thread> threads;

    void enqueue(Job* job) {
        job->prev = tail;
        job->following = nullptr;
        (tail != nullptr ? tail->following : head) = job;
        tail = job;
        job->queued = true;
    }

    void unlink(Job* job) {
        (job->prev != nullptr ? job->prev->following : head) = job->following;
        (job->following != nullptr ? job->following->prev : tail) = job->prev;
        job->queued = false;
    }

    // Called with the mutex held by the last worker to leave the job. Once `finished` is set
    // the submitter may return at any moment, so the record is not touched after it unless the
    // submitter sleeps on `done`, which needs this mutex to wake.
    static void finish(Job* job) {
        const bool waiting = job->submitter_waiting;
        job->finished.store(true, std::memory_order_release);
        if (waiting) job->done.notify_one();
    }

    void spin_until_posted(std::uint64_t seen) const {
        poll_until([&] { return posted.load(std::memory_order_relaxed) != seen; }, IDLE_SPIN, 64);
    }

    void worker_main();
    void stop_and_join() noexcept;
};

namespace {
thread_local const WorkerPool::State* pool_of_this_thread = nullptr;
}

void WorkerPool::State::worker_main() {
    pool_of_this_thread = this;
    std::unique_lock lock(mutex);
    for (;;) {
        if (Job* job = head) {
            ++job->workers;
            lock.unlock();
            job->run_indices();
            lock.lock();
            if (job->queued) unlink(job);
            if (--job->workers == 0) {
                finish(job);
                // A polling submitter may be queued on this processor: let it return now.
                lock.unlock();
                std::this_thread::yield();
                lock.lock();
            }
            continue;
        }
        if (stopping) return;
        const std::uint64_t seen = posted.load(std::memory_order_relaxed);
        lock.unlock();
        spin_until_posted(seen);
        lock.lock();
        if (head != nullptr || stopping) continue;
        ++sleeping;
        wake.wait(lock, [this] { return head != nullptr || stopping; });
        --sleeping;
    }
}

void WorkerPool::State::stop_and_join() noexcept {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& thread : threads) thread.join();
    threads.clear();
}

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_unique<State>()) {
    KESTRINE_REQUIRE(threads >= 1 && threads <= MAX_POOL_THREADS, "Worker pool size must be in 1..%zu, got %zu",
                     MAX_POOL_THREADS, threads);
    State& state = *state_;
    try {
        state.threads.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) state.threads.emplace_back([&state] { state.worker_main(); });
        // With one worker per processor, each keeps to its own.
        platform::keep_threads_to_processors(state.threads);
    } catch (const std::exception& failure) {
        const std::size_t started = state.threads.size();
        state.stop_and_join();
        throw ContractFault("Worker pool could not start thread %zu of %zu: %s", started + 1, threads, failure.what());
    }
}

WorkerPool::~WorkerPool() { state_->stop_and_join(); }

std::size_t WorkerPool::thread_count() const noexcept { return state_->threads.size(); }

void WorkerPool::run(std::size_t count, void (*invoke)(void*, std::size_t), void* context) {
    if (count == 0) return;
    State& state = *state_;
    KESTRINE_REQUIRE(pool_of_this_thread != &state, "A worker cannot submit a loop to its own pool");

    Job job(invoke, context, count);
    std::size_t to_wake;
    {
        std::lock_guard lock(state.mutex);
        state.enqueue(&job);
        state.posted.fetch_add(1, std::memory_order_relaxed);
        to_wake = state.sleeping < count ? state.sleeping : count;
    }
    if (to_wake == state.threads.size())
        state.wake.notify_all();
    else
        for (std::size_t i = 0; i < to_wake; ++i) state.wake.notify_one();

    // The workers share the processors with this thread, so it yields often while it polls.
    if (!poll_until([&job] { return job.finished.load(std::memory_order_acquire); }, SUBMITTER_SPIN, 16)) {
        std::unique_lock lock(state.mutex);
        if (!job.finished.load(std::memory_order_relaxed)) {
            job.submitter_waiting = true;
            job.done.wait(lock, [&job] { return job.finished.load(std::memory_order_relaxed); });
        }
    }
    if (job.error) std::rethrow_exception(job.error);
}

std::size_t thread_count_for(const char* setting, long processors_online) noexcept {
    if (setting != nullptr && *setting != '\0') {
        std::size_t value = 0;
        const char* p = setting;
        // Stops once the value is too large, before it could overflow.
        for (; *p >= '0' && *p <= '9' && value <= MAX_POOL_THREADS; ++p)
            value = value * 10 + static_cast<std::size_t>(*p - '0');
        if (*p == '\0' && value >= 1 && value <= MAX_POOL_THREADS) return value;
    }
    if (processors_online < 1) return 1;
    return std::min(static_cast<std::size_t>(processors_online), MAX_POOL_THREADS);
}

namespace {

// The shared pool. A forked child holds a copy of the pointer but none of the threads, so the
// child handler drops it (leaking the record) and the child's next loop creates a fresh pool.
std::atomic<WorkerPool*> shared_pool{nullptr};
std::mutex shared_pool_creation;  // held across fork(), so the child's copy is unlocked and sane
bool fork_handlers_installed = false;

void before_fork() { shared_pool_creation.lock(); }
void after_fork_in_parent() { shared_pool_creation.unlock(); }
void after_fork_in_child() {
    shared_pool.store(nullptr, std::memory_order_relaxed);
    shared_pool_creation.unlock();
}

std::size_t thread_count_from_environment() {
    return thread_count_for(std::getenv("KESTRINE_NUM_THREADS"), platform::processors_online());
}

}  // namespace

std::size_t configured_thread_count() {
    if (const WorkerPool* pool = shared_pool.load(std::memory_order_acquire)) return pool->thread_count();
    return thread_count_from_environment();
}

WorkerPool& shared_worker_pool() {
    if (WorkerPool* pool = shared_pool.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(shared_pool_creation);
    if (WorkerPool* pool = shared_pool.load(std::memory_order_relaxed)) return *pool;
    if (!fork_handlers_installed) {
        const int status = platform::at_fork(before_fork, after_fork_in_parent, after_fork_in_child);
        KESTRINE_REQUIRE(status == 0, "Worker pool could not install its fork handlers (error %d)", status);
        fork_handlers_installed = true;
    }
    // Never deleted: the pool lives until the process ends.
    WorkerPool* pool;
    try {
        pool = new WorkerPool(thread_count_from_environment());
    } catch (const ContractFault&) {
        throw;
    } catch (const std::exception& failure) {
        throw ContractFault("Worker pool could not be created: %s", failure.what());
    }
    shared_pool.store(pool, std::memory_order_release);
    return *pool;
}

}  // namespace kestrine
