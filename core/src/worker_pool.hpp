// The process-wide worker pool: one operation, an indexed parallel loop.
//
// parallel_for(count, body) runs body(i) for every i in [0, count), possibly for several
// indices at once on different threads and in any order, and returns only when every index is
// done. The submitting thread runs no index itself; it blocks until the loop has stopped. The
// first exception thrown by a body is rethrown in the submitting thread after the loop has
// stopped; indices not yet started are then skipped. Several threads may submit loops at the
// same time, and each waits for its own.
//
// A body must not submit a loop to the pool that runs it: that is a ContractFault, since the
// worker would wait for indices that only the waiting workers could run.
//
// The shared pool is created at its first use and lives until the process ends. Its thread
// count is fixed then: KESTRINE_NUM_THREADS when it holds an integer from 1 to 1024, otherwise
// the number of processors online (1 if unknown). When that is exactly the number of processors
// the creating thread may run on, each worker is kept to one of them. A forked child starts a
// fresh pool at its first parallel loop. Failure to create a pool is a ContractFault.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include "contract.hpp"

namespace kestrine {

inline constexpr std::size_t MAX_POOL_THREADS = 1024;

class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t thread_count() const noexcept;

    template <class Body>
    void parallel_for(std::size_t count, Body&& body) {
        using Callable = std::remove_reference_t<Body>;
        run(
            count, [](void* context, std::size_t index) { (*static_cast<Callable*>(context))(index); },
            const_cast<void*>(static_cast<const void*>(std::addressof(body))));
    }

    struct State;

private:
    void run(std::size_t count, void (*invoke)(void*, std::size_t), void* context);
    std::unique_ptr<State> state_;
};

// The pool size for a KESTRINE_NUM_THREADS value (nullptr when unset) and a processor count
// as the system reports it (below 1 when unknown). The value counts only when it is decimal
// digits alone, 1 to MAX_POOL_THREADS.
std::size_t thread_count_for(const char* setting, long processors_online) noexcept;

// The thread count the shared pool is (or would be) created with.
std::size_t configured_thread_count();

// The shared pool, created on first use.
WorkerPool& shared_worker_pool();

template <class Body>
void parallel_for(std::size_t count, Body&& body) {
    shared_worker_pool().parallel_for(count, std::forward<Body>(body));
}

// Cuts [0, size) into pieces of chunk_size bytes (the last one may be shorter) and runs
// chunk(index, start, length) for every piece as one parallel loop on the shared pool. The
// pieces depend on size and chunk_size alone, never on the number of threads. An empty range
// does not touch the pool.
template <class Chunk>
void parallel_for_chunks(std::size_t size, std::size_t chunk_size, Chunk&& chunk) {
    if (size == 0) return;
    const std::size_t chunks = (size + chunk_size - 1) / chunk_size;
    parallel_for(chunks, [&](std::size_t index) {
        const std::size_t start = index * chunk_size;
        KESTRINE_REQUIRE(start < size, "Chunk %zu starts at byte %zu, outside the %zu-byte input", index, start, size);
        chunk(index, start, std::min(chunk_size, size - start));
    });
}

}  // namespace kestrine
