/*
 * Takes each task from queued through running to done, with every change of state or queue link
 * made under one mutex. submit links a task and may start a thread; workers loop in work, which
 * takes from the long queue only when the short one is empty. run_or_wait and withdraw first try
 * to unlink a task that is still queued, and sleep on finished_ only when another thread is
 * already running it.
 */
#include "work_pool.h"

#include <exception>

namespace bmpread {

work_pool::work_pool(int workers) noexcept {
    try {
        threads_.reserve(size_t(workers > 0 ? workers : 0));
        capacity_ = workers > 0 ? workers : 0;
    } catch (const std::exception &) {
        // No threads: every task runs on the thread that waits for it.
    }
}

work_pool::~work_pool() {
    stop();
}

// The threads are moved out under the lock but joined without it, because a worker needs the mutex
// to drain the queues and see stopping_. A second call, such as the destructor's, finds no threads
// left to join.
void work_pool::stop() noexcept {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        capacity_ = 0;
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (std::thread &t : threads) {
        t.join();
    }
}

void work_pool::submit(task &t, queue &q) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    t.state_ = task::state::queued;
    t.next_ = nullptr;
    if (q.tail != nullptr) {
        q.tail->next_ = &t;
    } else {
        q.head = &t;
    }
    q.tail = &t;
    ++queued_;
    // A notified thread counts as idle until it wakes, so the counts are compared: with one idle
    // thread and two queued tasks, 2 > 1 starts another if capacity allows.
    if (queued_ > idle_ && int(threads_.size()) < capacity_) {
        // A thread the system cannot start lowers the parallelism.
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::exception &) {
            capacity_ = int(threads_.size());
        }
    }
    ready_.notify_one();
}

work_pool::task *work_pool::pop(queue &q) noexcept {
    task *t = q.head;
    if (t != nullptr) {
        --queued_;
        q.head = t->next_;
        if (q.head == nullptr) {
            q.tail = nullptr;
        }
        t->next_ = nullptr;
    }
    return t;
}

bool work_pool::remove(queue &q, task &t) noexcept {
    task *before = nullptr;
    for (task *at = q.head; at != nullptr; before = at, at = at->next_) {
        if (at != &t) {
            continue;
        }
        --queued_;
        (before != nullptr ? before->next_ : q.head) = at->next_;
        if (q.tail == at) {
            q.tail = before;
        }
        at->next_ = nullptr;
        return true;
    }
    return false;
}

void work_pool::run_here(task &t, std::unique_lock<std::mutex> &lock) noexcept {
    t.state_ = task::state::running;
    // Unlocked while the task runs, so that it can submit to this pool and wait on it.
    lock.unlock();
    t.run();
    lock.lock();
    t.state_ = task::state::done;
    finished_.notify_all();
}

void work_pool::wait_until_done(task &t, std::unique_lock<std::mutex> &lock) noexcept {
    finished_.wait(lock, [&] { return t.state_ != task::state::running; });
}

void work_pool::run_or_wait(task &t) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (t.state_ == task::state::queued && (remove(shorts_, t) || remove(longs_, t))) {
        run_here(t, lock);
        return;
    }
    if (t.state_ == task::state::running) {
        wait_until_done(t, lock);
    }
}

void work_pool::withdraw(task &t) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    if (t.state_ == task::state::queued && (remove(shorts_, t) || remove(longs_, t))) {
        t.state_ = task::state::idle;
        return;
    }
    if (t.state_ == task::state::running) {
        wait_until_done(t, lock);
    }
}

void work_pool::work() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        task *t = pop(shorts_);
        if (t == nullptr) {
            t = pop(longs_);
        }
        if (t != nullptr) {
            run_here(*t, lock);
        } else if (stopping_) {
            return;
        } else {
            ++idle_;
            // A wake can be spurious, or the task may already be taken by its waiter, so the loop
            // looks at both queues again.
            ready_.wait(lock);
            --idle_;
        }
    }
}

}  // namespace bmpread
