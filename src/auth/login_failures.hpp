// Wrong-password counts per client address; an address with FAIL_LIMIT failures is refused
// until FAIL_BLOCK_SECONDS after its last one. Memory only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace auth {

inline constexpr int FAIL_LIMIT = 5;
inline constexpr double FAIL_BLOCK_SECONDS = 900;

class LoginFailures {
public:
    using Clock = std::function<double()>;  // seconds since the epoch

    struct Entry {
        int count = 0;
        double last_fail = 0;
    };

    LoginFailures();

    // True while the address is locked out. A lockout that has run out resets the count to 0
    // (keeping last_fail), so the next wrong password counts 1 again.
    bool is_blocked(const std::string& address);
    void record_failure(const std::string& address);
    void clear(const std::string& address);
    Entry entry(const std::string& address);

    void set_clock(Clock clock);

private:
    std::mutex mutex_;
    Clock now_;
    std::map<std::string, Entry> entries_;
};

}  // namespace auth
