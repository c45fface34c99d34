/*
 * Issues captcha token and code pairs and checks answers against them, keeping each pair in a
 * mutex-guarded map with an expiry time taken from a replaceable clock. issue creates the pair
 * outside the lock, stores it and now and then sweeps out expired entries. check looks the token
 * up, drops it on expiry or success, and keeps it after a wrong code. A valid test code replaces
 * every random code.
 */
#include "auth/captcha.hpp"

#include <chrono>
#include <stdexcept>

#include <sodium.h>


namespace auth {

namespace {

// Tokens nobody presents would pile up; dropping expired ones now and then changes no answer,
// since an expired token is refused whether it is still stored or not.
constexpr double PURGE_INTERVAL_SECONDS = 60;

void ensure_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
}

// Only ASCII A to Z change, so bytes of any other encoding pass through untouched.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::string make_captcha_token() {
    ensure_sodium();
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    // Setting the version and variant bits turns the 16 random bytes into a version-4 UUID; hex
    // encoding then gives 32 lowercase digits.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

std::string make_captcha_code() {
    ensure_sodium();
    std::string code;
    // randombytes_uniform has no modulo bias, so each digit from 0 to 9 is equally likely.
    for (int i = 0; i < 4; ++i) code += static_cast<char>('0' + randombytes_uniform(10));
    return code;
}

bool is_valid_test_code(const std::string& code) {
    if (code.size() != 4) return false;
    for (char c : code)
        if (c < '0' || c > '9') return false;
    return true;
}

CaptchaStore::CaptchaStore(std::string test_code, util::Log& log)
    : now_([] {
          using namespace std::chrono;
          return duration<double>(system_clock::now().time_since_epoch()).count();
      }) {
    // An unset variable leaves test_code_ empty and logs nothing.
    if (test_code.empty()) return;
    if (is_valid_test_code(test_code)) {
        test_code_ = std::move(test_code);
        log.line("⚠️ CAPTCHA_TEST_CODE 已设置: 所有验证码使用固定的测试码，仅供自动化测试使用");
    } else {
        log.line("⚠️ CAPTCHA_TEST_CODE 不是4位数字，已忽略");
    }
}

void CaptchaStore::set_clock(Clock clock) {
    std::lock_guard lock(mutex_);
    now_ = std::move(clock);
}

CaptchaStore::Issued CaptchaStore::issue() {
    Issued issued{make_captcha_token(), test_code_.empty() ? make_captcha_code() : test_code_};
    std::lock_guard lock(mutex_);
    // next_purge_ starts at 0, so the first issue always sweeps, and later sweeps happen at most
    // once every 60 seconds.
    double now = now_();
    if (now >= next_purge_) {
        next_purge_ = now + PURGE_INTERVAL_SECONDS;
        std::erase_if(entries_, [now](const auto& item) { return now > item.second.expires_at; });
    }
    entries_[issued.token] = Entry{issued.code, now + CAPTCHA_TTL_SECONDS};
    return issued;
}

CaptchaCheck CaptchaStore::check(const std::string& token, const std::string& code) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return CaptchaCheck::expired;
    // A token checked exactly at expires_at still counts, the same rule the purge uses.
    if (now_() > it->second.expires_at) {
        entries_.erase(it);
        return CaptchaCheck::expired;
    }
    if (lower_ascii(it->second.code) != lower_ascii(code)) return CaptchaCheck::wrong;
    entries_.erase(it);
    return CaptchaCheck::passed;
}

bool CaptchaStore::contains(const std::string& token) {
    std::lock_guard lock(mutex_);
    return entries_.count(token) > 0;
}

}  // namespace auth
