// The threads that run route handlers, apart from the I/O threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http::detail {

// A plain task queue. Under steady load one idle worker waits briefly for the next task
// before sleeping, so a request rarely pays for waking a thread.
class HandlerPool {
public:
    explicit HandlerPool(int threads);
    ~HandlerPool();
    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

    void post(std::function<void()> task);
    // Lets running tasks finish, drops queued ones, joins the threads.
    void stop();

private:
    void work();
    bool wait_briefly();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> spinning_{false};
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace http::detail
