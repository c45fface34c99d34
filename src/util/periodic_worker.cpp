/*
 * Runs a task on its own thread after each interval, sleeping on a condition variable that stop()
 * signals. stop sets the flag, takes the thread out and joins it, after which start may run again.
 */
#include "util/periodic_worker.hpp"

namespace util {

bool PeriodicWorker::start(std::chrono::milliseconds interval, std::function<void()> task) {
    std::lock_guard start_lock(mutex_);
    if (thread_.joinable()) return false;
    stopping_ = false;
    thread_ = std::thread([this, interval, task = std::move(task)] {
        std::unique_lock lock(mutex_);
        // wait_for returns false on timeout, which runs the task with the lock released; it
        // returns true as soon as stopping_ is set.
        while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
            lock.unlock();
            task();
            lock.lock();
        }
    });
    return true;
}

void PeriodicWorker::stop() {
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

}  // namespace util
