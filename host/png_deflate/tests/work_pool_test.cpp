// The run's pool of threads: every task runs once, on a worker or on the
// thread that waits for it, whatever the number of workers (none included);
// a withdrawn task never runs.
#include "work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using bmpread::work_pool;

struct counting_task final : work_pool::task {
    std::atomic<int> runs{0};
    void run() noexcept override { ++runs; }
};

// A long task that hands out short ones and waits for each, as a file's
// conversion does with its bands.
struct fan_out final : work_pool::task {
    work_pool *pool = nullptr;
    std::vector<std::unique_ptr<counting_task>> parts;
    void run() noexcept override {
        for (auto &p : parts) {
            pool->submit_short(*p);
        }
        for (auto &p : parts) {
            pool->run_or_wait(*p);
        }
    }
};

TEST(WorkPool, EveryTaskRunsOnceOnAnyNumberOfThreads) {
    for (int workers : {0, 1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        work_pool pool(workers);
        EXPECT_EQ(pool.capacity(), workers);
        std::vector<fan_out> loops(6);
        for (fan_out &loop : loops) {
            loop.pool = &pool;
            for (int i = 0; i < 40; ++i) {
                loop.parts.push_back(std::make_unique<counting_task>());
            }
            pool.submit_long(loop);
        }
        for (fan_out &loop : loops) {
            pool.run_or_wait(loop);
            for (const auto &p : loop.parts) {
                EXPECT_EQ(p->runs.load(), 1);
            }
        }
    }
}

// Holds its worker until released.
struct blocking_task final : work_pool::task {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false, released = false;
    void run() noexcept override {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
};

TEST(WorkPool, AWithdrawnTaskNeverRunsOnAnyThread) {
    for (int workers : {0, 1}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        work_pool pool(workers);
        blocking_task busy;
        if (workers > 0) {
            // The only worker is taken, so the next task stays queued.
            pool.submit_long(busy);
            std::unique_lock<std::mutex> lock(busy.mutex);
            busy.changed.wait(lock, [&] { return busy.started; });
        }
        counting_task dropped;
        pool.submit_short(dropped);
        pool.withdraw(dropped);
        if (workers > 0) {
            {
                std::lock_guard<std::mutex> lock(busy.mutex);
                busy.released = true;
            }
            busy.changed.notify_all();
            pool.run_or_wait(busy);
        }
        counting_task later;
        pool.submit_short(later);
        pool.run_or_wait(later);
        EXPECT_EQ(later.runs.load(), 1);
        EXPECT_EQ(dropped.runs.load(), 0);
    }
}

}  // namespace
