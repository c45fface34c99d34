// SMS codes and password-reset tokens: memory only, purged by the clean-up worker.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/log.hpp"
#include "util/periodic_worker.hpp"

namespace store {

struct SmsCode {
    std::string code;
    std::optional<std::string> username;  // null for a sign-up code
    double expires_at = 0;
    int wrong_tries = 0;  // at most 5, then the entry is removed
};

struct ResetToken {
    std::string username;
    std::string phone;
    double expires_at = 0;
};

class VerificationCodes {
public:
    explicit VerificationCodes(util::Log& log);
    ~VerificationCodes();

    std::mutex& mutex() { return sms_data_lock_; }  // taken before accounts_lock
    std::map<std::string, SmsCode>& sms_codes() { return sms_codes_; }        // guard with mutex()
    std::map<std::string, ResetToken>& reset_tokens() { return reset_tokens_; }  // guard with mutex()

    void cleanup_expired_data();
    void start_sms_cleanup(std::chrono::seconds interval = std::chrono::seconds(300));
    void stop_sms_cleanup();

private:
    util::Log& log_;
    std::mutex sms_data_lock_;
    std::map<std::string, SmsCode> sms_codes_;
    std::map<std::string, ResetToken> reset_tokens_;
    util::PeriodicWorker cleanup_worker_;
};

}  // namespace store
