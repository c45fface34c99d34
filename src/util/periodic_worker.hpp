// A background thread that runs one task every interval until stopped. Stopping wakes it at
// once, so a process (or a test) never waits out the interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace util {

class PeriodicWorker {
public:
    PeriodicWorker() = default;
    ~PeriodicWorker() { stop(); }
    PeriodicWorker(const PeriodicWorker&) = delete;
    PeriodicWorker& operator=(const PeriodicWorker&) = delete;

    // False when it is already running.
    bool start(std::chrono::milliseconds interval, std::function<void()> task);
    // Joins the thread; a pass under way finishes first.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace util
