// Captcha tokens and their codes, valid for CAPTCHA_TTL_SECONDS. Memory only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "util/log.hpp"

namespace auth {

inline constexpr double CAPTCHA_TTL_SECONDS = 300;

// A version-4 UUID as 32 lowercase hex digits without dashes.
std::string make_captcha_token();
// 4 independent uniform decimal digits.
std::string make_captcha_code();
// A code forced for automated tests: exactly 4 ASCII digits.
bool is_valid_test_code(const std::string& code);

enum class CaptchaCheck {
    passed,   // the token is consumed
    expired,  // unknown or past its time (removed when present)
    wrong,    // the token stays for another try
};

class CaptchaStore {
public:
    using Clock = std::function<double()>;  // seconds since the epoch

    struct Issued {
        std::string token;
        std::string code;
    };

    // A valid `test_code` is carried by every captcha; a warning says so.
    CaptchaStore(std::string test_code, util::Log& log);

    Issued issue();
    // Looks up, expires, compares (ignoring letter case) and consumes under one hold of the
    // lock, so a token passes at most one sign-in.
    CaptchaCheck check(const std::string& token, const std::string& code);
    bool contains(const std::string& token);

    void set_clock(Clock clock);

private:
    struct Entry {
        std::string code;
        double expires_at = 0;
    };

    std::string test_code_;
    std::mutex mutex_;
    Clock now_;
    std::map<std::string, Entry> entries_;
    double next_purge_ = 0;
};

}  // namespace auth
