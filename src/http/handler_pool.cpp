/*
 * Runs posted tasks on a fixed set of worker threads that share one mutex-guarded queue. post
 * appends a task and wakes a sleeping worker, except when the queue holds exactly one task and a
 * worker is spinning. An idle worker may first poll the atomic queue count for a short window
 * before blocking on the condition variable. stop sets the flag, drops queued tasks and joins the
 * threads.
 */
#include "http/handler_pool.hpp"

#include <sched.h>

#include <chrono>

namespace http::detail {

namespace {
// The spin window, during which a yielding worker polls queued_ instead of sleeping.
constexpr auto spin_time = std::chrono::microseconds(50);
}

HandlerPool::HandlerPool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::post(std::function<void()> task) {
    std::size_t waiting;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
        waiting = queue_.size();
        queued_.store(waiting);
    }
    // The spinning worker takes exactly one task; anything beyond needs a sleeper woken.
    if (waiting == 1 && spinning_.load()) return;
    wake_.notify_one();
}

void HandlerPool::stop() {
    {
        std::lock_guard lock(mutex_);
        // A repeated call after the threads are joined returns at once, so calling stop and then
        // the destructor is harmless.
        if (stopping_ && threads_.empty()) return;
        stopping_ = true;
        queue_.clear();
        queued_.store(0);
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

// One worker at a time watches the queue for a moment; true when a task showed up.
bool HandlerPool::wait_briefly() {
    // Only the worker that flips the flag spins; any other idle worker returns at once and goes on
    // to block.
    if (spinning_.exchange(true)) return false;
    auto deadline = std::chrono::steady_clock::now() + spin_time;
    bool found = false;
    while (!(found = queued_.load() > 0) && std::chrono::steady_clock::now() < deadline) sched_yield();
    spinning_.store(false);
    return found;
}

void HandlerPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            if (queue_.empty() && !stopping_) {
                lock.unlock();
                wait_briefly();
                lock.lock();
            }
            // The predicate is rechecked under the lock, so a task posted during the spin or
            // before the wait is not missed.
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(queue_.size());
        }
        task();
    }
}

}  // namespace http::detail
