// Per-browser sessions: a random token in a cookie names a server-side record of who signed in
// with that browser (a teacher operator, a private student, or both). Memory only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/current_user.hpp"

namespace auth {

inline constexpr const char* SESSION_COOKIE = "classroom_session";
inline constexpr double SESSION_IDLE_SECONDS = 12 * 3600;

struct Session {
    std::optional<UserInfo> teacher;
    std::optional<nlohmann::json> student;  // the private-student "user" record
};

// 32 random bytes as 64 lowercase hex digits.
std::string make_session_token();
// Set-Cookie values that start and end a session in the browser.
std::string session_cookie(std::string_view token);
std::string expired_session_cookie();

class Sessions {
public:
    using Clock = std::function<double()>;  // seconds since the epoch

    Sessions();

    // The live session of this token; refreshes its idle time. An idle one is ended here.
    std::optional<Session> find(const std::string& token);
    // Ends the session of `old_token` (when any) and starts a fresh one made by `change`
    // from the old contents, so every sign-in gets a new token. Returns the new token.
    std::string renew(const std::string& old_token, const std::function<void(Session&)>& change);
    // Changes a live session in place; false when there is none.
    bool update(const std::string& token, const std::function<void(Session&)>& change);
    // Ends the session; its contents when it was live.
    std::optional<Session> end(const std::string& token);

    std::size_t size();
    void set_clock(Clock clock);

private:
    struct Entry {
        Session session;
        double last_used = 0;
    };
    void purge_idle_locked(double now);

    std::mutex mutex_;
    Clock now_;
    std::map<std::string, Entry, std::less<>> entries_;
    double next_purge_ = 0;
};

}  // namespace auth
