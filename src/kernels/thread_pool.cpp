#include "kernels/thread_pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace kr {

namespace {

struct Job {
    ChunkFn body = nullptr;
    void* ctx = nullptr;
    std::int64_t n = 0;
    std::int64_t chunk = 1;
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> stopped{false};
    StopFn stop = nullptr;  // asked by slot 0 only
    void* stop_ctx = nullptr;
};

void drain(Job& job, int slot) {
    for (;;) {
        if (job.stopped.load(std::memory_order_relaxed)) return;
        std::int64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.n) return;
        std::int64_t end = begin + job.chunk < job.n ? begin + job.chunk : job.n;
        job.body(job.ctx, begin, end, slot);
        if (slot == 0 && job.stop && end < job.n && job.stop(job.stop_ctx)) {
            job.stopped.store(true, std::memory_order_relaxed);
            return;
        }
    }
}

// Never destroyed: detached workers may still be waiting on its condition
// variable while the process exits.
struct Pool {
    pid_t owner = getpid();
    std::mutex submit;  // held by the one caller whose job is running

    std::mutex m;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::uint64_t generation = 0;
    Job* job = nullptr;
    int joining = 0;  // workers 1..joining take part in the current job
    int running = 0;  // of those, the ones not finished yet
    int workers = 0;  // started so far

    void worker(int slot, std::uint64_t seen) {
        std::unique_lock lock(m);
        for (;;) {
            work_ready.wait(lock, [&] { return generation != seen; });
            seen = generation;
            if (slot > joining) continue;
            Job* j = job;
            lock.unlock();
            drain(*j, slot);
            lock.lock();
            if (--running == 0) work_done.notify_one();
        }
    }

    // Starts workers up to `count`; returns how many exist.
    int grow(int count) {
        std::lock_guard lock(m);
        while (workers < count) {
            try {
                std::thread(&Pool::worker, this, workers + 1, generation).detach();
            } catch (const std::system_error&) {
                break;
            }
            ++workers;
        }
        return workers;
    }
};

Pool* pool_for_this_process() {
    static std::atomic<Pool*> current{nullptr};
    Pool* pool = current.load(std::memory_order_acquire);
    // After fork() the child has none of the workers, and the pool's locks may
    // have been copied while held: start over with a new pool and leave the
    // old one untouched.
    if (pool && pool->owner == getpid()) return pool;
    Pool* fresh = new Pool;
    if (current.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;  // another thread installed one first
    return pool;
}

}  // namespace

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

int participants_for(double work, int max_participants) {
    // Waking a worker costs some tens of microseconds; give each one at least
    // about 0.2 ms of work.
    constexpr double kWorkPerParticipant = 2e5;
    double useful = work / kWorkPerParticipant;
    if (useful < 2.0 || max_participants < 2) return 1;
    return useful < double(max_participants) ? int(useful) : max_participants;
}

void parallel_rows(std::int64_t n, std::int64_t chunk, int participants, ChunkFn body, void* ctx) {
    parallel_rows_until(n, chunk, participants, body, ctx, nullptr, nullptr);
}

bool parallel_rows_until(std::int64_t n, std::int64_t chunk, int participants, ChunkFn body,
                         void* ctx, StopFn stop, void* stop_ctx) {
    if (chunk < 1) chunk = 1;
    Job job;
    job.body = body;
    job.ctx = ctx;
    job.n = n;
    job.chunk = chunk;
    job.stop = stop;
    job.stop_ctx = stop_ctx;
    auto alone = [&] {
        drain(job, 0);
        return !job.stopped.load(std::memory_order_relaxed);
    };
    if (participants < 2 || n <= chunk) return alone();
    Pool* pool = pool_for_this_process();
    std::unique_lock submit(pool->submit, std::try_to_lock);
    if (!submit.owns_lock()) return alone();
    int helpers = pool->grow(participants - 1);
    if (helpers > participants - 1) helpers = participants - 1;
    if (helpers < 1) return alone();
    {
        std::lock_guard lock(pool->m);
        pool->job = &job;
        pool->joining = helpers;
        pool->running = helpers;
        ++pool->generation;
    }
    pool->work_ready.notify_all();
    drain(job, 0);
    std::unique_lock lock(pool->m);
    pool->work_done.wait(lock, [&] { return pool->running == 0; });
    pool->job = nullptr;
    return !job.stopped.load(std::memory_order_relaxed);
}

}  // namespace kr
