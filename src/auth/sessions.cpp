/*
 * Keeps session records in a map from a random token to the contents and the last-use time,
 * guarded by one mutex and timed by a replaceable clock. find, update and end treat an entry
 * unused for more than SESSION_IDLE_SECONDS as gone and erase it when they meet it. renew also
 * sweeps the whole map at most once every PURGE_INTERVAL_SECONDS, so entries that no browser
 * returns to do not pile up.
 */
#include "auth/sessions.hpp"

#include <chrono>

#include <sodium.h>

namespace auth {

namespace {

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// An idle session left behind by a browser that never comes back is dropped within this time.
constexpr double PURGE_INTERVAL_SECONDS = 600;

}  // namespace

std::string make_session_token() {
    // randombytes_buf needs libsodium initialised first, and sodium_init may be called again
    // without harm.
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    // 32 bytes give 64 hex digits plus the terminator, which is exactly the size of hex.
    return hex;
}

std::string session_cookie(std::string_view token) {
    return std::string(SESSION_COOKIE) + "=" + std::string(token) + "; Path=/; HttpOnly; SameSite=Lax";
}

std::string expired_session_cookie() {
    return std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";
}

Sessions::Sessions() : now_(wall_clock) {}

void Sessions::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    now_ = std::move(clock);
}

std::size_t Sessions::size() {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void Sessions::purge_idle_locked(double now) {
    // next_purge_ starts at 0, so the first renew sweeps at once. For example, a sweep at t=1000
    // makes the next one wait until t=1600.
    if (now < next_purge_) return;
    next_purge_ = now + PURGE_INTERVAL_SECONDS;
    std::erase_if(entries_, [now](const auto& item) { return now - item.second.last_used > SESSION_IDLE_SECONDS; });
}

std::optional<Session> Sessions::find(const std::string& token) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    double now = now_();
    if (now - it->second.last_used > SESSION_IDLE_SECONDS) {
        entries_.erase(it);
        return std::nullopt;
    }
    it->second.last_used = now;
    return it->second.session;
}

std::string Sessions::renew(const std::string& old_token, const std::function<void(Session&)>& change) {
    // The token is made before the lock is taken. Because each call makes a new token, a sign-in
    // never reuses the browser's old token.
    std::string token = make_session_token();
    std::lock_guard lock(mutex_);
    double now = now_();
    Session session;
    if (auto it = entries_.find(old_token); it != entries_.end()) {
        // An idle old session is dropped, so change starts from an empty Session instead of stale
        // contents.
        if (now - it->second.last_used <= SESSION_IDLE_SECONDS) session = std::move(it->second.session);
        entries_.erase(it);
    }
    change(session);
    entries_[token] = Entry{std::move(session), now};
    purge_idle_locked(now);
    return token;
}

bool Sessions::update(const std::string& token, const std::function<void(Session&)>& change) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return false;
    double now = now_();
    if (now - it->second.last_used > SESSION_IDLE_SECONDS) {
        entries_.erase(it);
        return false;
    }
    it->second.last_used = now;
    change(it->second.session);
    return true;
}

std::optional<Session> Sessions::end(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    // Liveness is judged before the entry is erased. An idle entry is still removed but reported
    // as nothing.
    bool live = now_() - it->second.last_used <= SESSION_IDLE_SECONDS;
    Session session = std::move(it->second.session);
    entries_.erase(it);
    if (!live) return std::nullopt;
    return session;
}

}  // namespace auth
