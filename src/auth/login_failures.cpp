/*
 * Keeps a failure count per address in a map guarded by one mutex, with a clock that tests can
 * replace to move time. Sign-in calls is_blocked before checking anything else, records a failure
 * on a wrong password, and clears the address on success.
 */
#include "auth/login_failures.hpp"

#include <algorithm>
#include <chrono>

namespace auth {

LoginFailures::LoginFailures()
    : now_([] {
          using namespace std::chrono;
          return duration<double>(system_clock::now().time_since_epoch()).count();
      }) {}

void LoginFailures::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    now_ = std::move(clock);
}

bool LoginFailures::is_blocked(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end() || it->second.count < FAIL_LIMIT) return false;
    // Example: five failures with the last at t=1000 block the address until t=1900. At t=1900 the
    // difference is no longer below 900, so the count is reset.
    if (now_() - it->second.last_fail < FAIL_BLOCK_SECONDS) return true;
    it->second.count = 0;
    return false;
}

void LoginFailures::record_failure(const std::string& address) {
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[address];
    // The count is capped at FAIL_LIMIT, and each failure moves last_fail, so a lockout always
    // runs from the latest failure.
    entry.count = std::min(entry.count + 1, FAIL_LIMIT);
    entry.last_fail = now_();
}

void LoginFailures::clear(const std::string& address) {
    std::lock_guard lock(mutex_);
    entries_.erase(address);
}

LoginFailures::Entry LoginFailures::entry(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    return it == entries_.end() ? Entry{} : it->second;
}

}  // namespace auth
