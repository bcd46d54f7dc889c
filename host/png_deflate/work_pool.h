// One set of threads for a whole run of bmpread, shared by the files that
// are converted at once and by the bands of a PNG that are compressed at
// once, so that no file starts threads of its own.
//
// Tasks are the callers' objects, linked into the queues without any
// allocation, so that handing one over cannot fail. Two kinds: short tasks
// (a band to compress), which never wait for anything, and long ones (a
// loop converting files), which wait for short ones. A thread that waits for
// a task runs it itself when no thread has taken it yet, so that no wait can
// stall the pool; it does not take other tasks meanwhile, which would hold
// up its own work (the rows that the next bands are made of).
#ifndef BMPREAD_WORK_POOL_H
#define BMPREAD_WORK_POOL_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bmpread {

class work_pool {
  public:
    class task {
      public:
        virtual ~task() = default;
        virtual void run() noexcept = 0;

      private:
        friend class work_pool;
        enum class state { idle, queued, running, done };
        state state_ = state::idle;
        task *next_ = nullptr;
    };

    // Up to `workers` threads, each started when a task finds no thread
    // free; as many as the system gives, none included (then every task runs
    // on the thread that waits for it).
    explicit work_pool(int workers) noexcept;
    ~work_pool();
    work_pool(const work_pool &) = delete;
    work_pool &operator=(const work_pool &) = delete;

    // The threads the pool may have: fewer once the system refused one.
    int capacity() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return capacity_;
    }

    // Queues t, which stays the caller's and must outlive its run.
    void submit_short(task &t) noexcept { submit(t, shorts_); }
    void submit_long(task &t) noexcept { submit(t, longs_); }

    // Returns once t has run: on this thread when no other has taken it.
    void run_or_wait(task &t) noexcept;
    // Returns once t is no longer queued or running; a queued t never runs.
    void withdraw(task &t) noexcept;
    // Ends the threads once the queues are empty and frees their stacks;
    // tasks submitted later run on the thread that waits for them.
    void stop() noexcept;

  private:
    struct queue {
        task *head = nullptr;
        task *tail = nullptr;
    };
    void submit(task &t, queue &q) noexcept;
    task *pop(queue &q) noexcept;
    bool remove(queue &q, task &t) noexcept;
    void run_here(task &t, std::unique_lock<std::mutex> &lock) noexcept;
    void wait_until_done(task &t, std::unique_lock<std::mutex> &lock) noexcept;
    void work() noexcept;

    mutable std::mutex mutex_;
    std::condition_variable ready_, finished_;
    queue shorts_, longs_;
    bool stopping_ = false;
    int capacity_ = 0;
    int idle_ = 0;    // threads waiting for a task
    int queued_ = 0;  // tasks in the queues
    std::vector<std::thread> threads_;
};

}  // namespace bmpread

#endif
