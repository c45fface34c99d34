/*
 * Holds SMS codes and reset tokens in two maps guarded by sms_data_lock_ and runs
 * cleanup_expired_data on a periodic worker; the destructor stops the worker before the maps go.
 */
#include "store/verification_codes.hpp"

#include <string>

#include "util/time_format.hpp"

namespace store {

namespace {

template <typename Map>
std::size_t remove_expired(Map& entries, double now) {
    std::size_t removed = 0;
    for (auto it = entries.begin(); it != entries.end();) {
        // Strictly earlier than now: an entry whose expires_at equals the current time survives
        // this pass.
        if (it->second.expires_at < now) {
            it = entries.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

}  // namespace

VerificationCodes::VerificationCodes(util::Log& log) : log_(log) {}

VerificationCodes::~VerificationCodes() { stop_sms_cleanup(); }

void VerificationCodes::cleanup_expired_data() {
    std::lock_guard lock(sms_data_lock_);
    double now = util::now_seconds();
    std::size_t codes = remove_expired(sms_codes_, now);
    std::size_t tokens = remove_expired(reset_tokens_, now);
    // Logs only when something was removed, so idle passes stay silent.
    if (codes + tokens > 0) {
        log_.line("🧹 清理过期数据: " + std::to_string(codes) + " 个验证码, " + std::to_string(tokens) + " 个令牌");
    }
}

void VerificationCodes::start_sms_cleanup(std::chrono::seconds interval) {
    if (cleanup_worker_.start(interval, [this] { cleanup_expired_data(); }))
        log_.line("🧹 短信数据清理线程已启动 (每5分钟检查一次)");
}

void VerificationCodes::stop_sms_cleanup() { cleanup_worker_.stop(); }

}  // namespace store
