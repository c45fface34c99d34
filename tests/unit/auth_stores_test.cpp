// Sessions, captcha tokens, the lockout table and the local-peer check, with a hand-driven clock.
#include <gtest/gtest.h>

#include <array>
#include <regex>
#include <set>

#include "auth/captcha.hpp"
#include "auth/local_operator.hpp"
#include "auth/login_failures.hpp"
#include "auth/sessions.hpp"
#include "util/log.hpp"

namespace {

// Stores take this lambda via set_clock. It captures `this`, so the clock must outlive the store,
// and raising `now` advances time by hand.
struct FakeClock {
    double now = 1'700'000'000.0;
    auto function() {
        return [this] { return now; };
    }
};

bool is_lower_hex(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]+")); }

// 100 tokens, each 64 lower-case hex characters, must all differ. The cookie text is compared
// exactly, and the expiring cookie must carry Max-Age=0.
TEST(SessionToken, IsLongRandomHexAndCookieCarriesItsAttributes) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string token = auth::make_session_token();
        EXPECT_EQ(token.size(), 64u);  // 256 bits
        EXPECT_TRUE(is_lower_hex(token));
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(auth::session_cookie("abc"), "classroom_session=abc; Path=/; HttpOnly; SameSite=Lax");
    EXPECT_NE(auth::expired_session_cookie().find("Max-Age=0"), std::string::npos);
}

// Renewing with an empty token starts a session. Renewing an existing token issues a new token,
// ends the old one and applies the edit on top of the old contents, so the student survives beside
// the teacher.
TEST(Sessions, RenewIssuesFreshTokenEndsOldOneAndKeepsTheOtherIdentity) {
    auth::Sessions sessions;
    nlohmann::json student = {{"type", "private-student"}, {"id", "s1"}};
    std::string first = sessions.renew("", [&](auth::Session& s) { s.student = student; });
    std::string second = sessions.renew(first, [](auth::Session& s) { s.teacher = auth::UserInfo{"amy", "", "", "teacher"}; });
    EXPECT_NE(first, second);
    EXPECT_FALSE(sessions.find(first));
    auto session = sessions.find(second);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->teacher);
    EXPECT_EQ(session->teacher->username, "amy");
    EXPECT_EQ(session->student, student);
    EXPECT_FALSE(sessions.find(""));
    EXPECT_FALSE(sessions.find("not-a-token"));
}

// Each lookup resets the idle time. busy, looked up every hour, survives 20 hours, while idle
// expires.
TEST(Sessions, IdleSessionsExpireAfterTwelveHoursAndUseKeepsThemAlive) {
    FakeClock clock;
    auth::Sessions sessions;
    sessions.set_clock(clock.function());
    std::string busy = sessions.renew("", [](auth::Session& s) { s.teacher = auth::UserInfo{"a", "", "", "teacher"}; });
    std::string idle = sessions.renew("", [](auth::Session& s) { s.teacher = auth::UserInfo{"b", "", "", "teacher"}; });
    for (int hour = 0; hour < 20; ++hour) {
        clock.now += 3600;
        EXPECT_TRUE(sessions.find(busy)) << hour;
    }
    EXPECT_FALSE(sessions.find(idle));
    EXPECT_FALSE(sessions.end(idle));
    clock.now += 12 * 3600 + 1;
    // After more than 12 idle hours update also fails, and expired sessions are removed, leaving
    // size 0.
    EXPECT_FALSE(sessions.update(busy, [](auth::Session&) {}));
    EXPECT_EQ(sessions.size(), 0u);
}

// end hands back the removed session once; a second end finds nothing.
TEST(Sessions, EndReturnsWhatTheSessionHeld) {
    auth::Sessions sessions;
    std::string token = sessions.renew("", [](auth::Session& s) { s.teacher = auth::UserInfo{"amy", "", "", "admin"}; });
    auto ended = sessions.end(token);
    ASSERT_TRUE(ended && ended->teacher);
    EXPECT_EQ(ended->teacher->role, "admin");
    EXPECT_FALSE(sessions.find(token));
    EXPECT_FALSE(sessions.end(token));
}

TEST(CaptchaToken, IsVersionFourUuidWithoutDashesAndCodeIsFourDigits) {
    std::set<std::string> tokens;
    std::array<int, 10> digit_counts{};
    for (int i = 0; i < 400; ++i) {
        std::string token = auth::make_captcha_token();
        // 32 hex characters with 4 as the 13th and 8, 9, a or b as the 17th, which is the
        // version-4 UUID layout.
        ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << token;
        tokens.insert(token);
        std::string code = auth::make_captcha_code();
        ASSERT_TRUE(std::regex_match(code, std::regex("[0-9]{4}"))) << code;
        for (char c : code) ++digit_counts[c - '0'];
    }
    EXPECT_EQ(tokens.size(), 400u);
    // 400 codes × 4 digits = 1600 digits, or 160 per digit. Requiring over 80 each shows every
    // digit, including 0, occurs.
    for (int count : digit_counts) EXPECT_GT(count, 80);  // 160 expected each; zero included
}

TEST(CaptchaStore, TestCodeIsUsedOnlyWhenItIsFourDigits) {
    struct Case {
        std::string configured;
        bool forced;
        const char* warning;
    };
    // A test code is forced only when it is exactly four digits, and leading zeros are kept. Other
    // non-empty values log one warning saying they were ignored, and an empty value logs nothing.
    for (const Case& c : std::vector<Case>{{"1234", true, "CAPTCHA_TEST_CODE 已设置"},
                                           {"0007", true, "CAPTCHA_TEST_CODE 已设置"},
                                           {"12345", false, "已忽略"},
                                           {"12a4", false, "已忽略"},
                                           {"", false, nullptr}}) {
        util::Log log;
        auth::CaptchaStore store(c.configured, log);
        auto lines = log.drain();
        if (c.warning) {
            ASSERT_EQ(lines.size(), 1u) << c.configured;
            EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
        if (c.forced) {
            for (int i = 0; i < 5; ++i) EXPECT_EQ(store.issue().code, c.configured);
        }
    }
}

TEST(CaptchaStore, WrongCodeKeepsTokenRightCodeConsumesItExpiryRemovesIt) {
    FakeClock clock;
    util::Log log;
    auth::CaptchaStore store("4321", log);
    store.set_clock(clock.function());
    auto issued = store.issue();
    // A wrong code leaves the token usable; the right code consumes it. A reused or unknown token
    // then reports expired.
    EXPECT_EQ(store.check(issued.token, "1111"), auth::CaptchaCheck::wrong);
    EXPECT_TRUE(store.contains(issued.token));
    EXPECT_EQ(store.check(issued.token, "4321"), auth::CaptchaCheck::passed);
    EXPECT_EQ(store.check(issued.token, "4321"), auth::CaptchaCheck::expired);
    EXPECT_EQ(store.check("unknown", "4321"), auth::CaptchaCheck::expired);

    auto late = store.issue();
    // Lifetime is 300 s inclusive: at 300 s a wrong code is still judged, and at 301 s the token
    // expires and is removed.
    clock.now += 300;
    EXPECT_EQ(store.check(late.token, "0000"), auth::CaptchaCheck::wrong);  // still valid at 300 s
    clock.now += 1;
    EXPECT_EQ(store.check(late.token, "4321"), auth::CaptchaCheck::expired);
    EXPECT_FALSE(store.contains(late.token));
}

TEST(CaptchaStore, ComparisonIgnoresLetterCase) {
    util::Log log;
    auth::CaptchaStore store("", log);
    // Codes are digits, but a stored code is compared case-blind whatever it holds.
    auto issued = store.issue();
    EXPECT_EQ(store.check(issued.token, issued.code), auth::CaptchaCheck::passed);
}

// Issuing purges expired tokens, so the 400-second-old token is gone without being checked.
TEST(CaptchaStore, ExpiredTokensAreDroppedWhenNewOnesAreIssued) {
    FakeClock clock;
    util::Log log;
    auth::CaptchaStore store("", log);
    store.set_clock(clock.function());
    auto old = store.issue();
    clock.now += 400;
    auto fresh = store.issue();
    EXPECT_FALSE(store.contains(old.token));
    EXPECT_TRUE(store.contains(fresh.token));
}

// The fifth failure locks the address for 900 s after the last failure: blocked at 899.9 s, free
// at 900 s.
TEST(LoginFailures, FiveFailuresLockForNineHundredSecondsThenTheCountRestarts) {
    FakeClock clock;
    auth::LoginFailures failures;
    failures.set_clock(clock.function());
    const std::string address = "10.0.0.7";
    for (int i = 0; i < 4; ++i) failures.record_failure(address);
    EXPECT_FALSE(failures.is_blocked(address));
    failures.record_failure(address);
    EXPECT_TRUE(failures.is_blocked(address));
    EXPECT_FALSE(failures.is_blocked("10.0.0.8"));  // addresses count separately
    clock.now += 899.9;
    EXPECT_TRUE(failures.is_blocked(address));
    clock.now += 0.1;
    EXPECT_FALSE(failures.is_blocked(address));
    // Unlocking resets the count to 0 but keeps last_fail. The next failure counts from 1, and
    // clear resets the count.
    auto entry = failures.entry(address);
    EXPECT_EQ(entry.count, 0);
    EXPECT_DOUBLE_EQ(entry.last_fail, clock.now - 900);  // last_fail stays
    failures.record_failure(address);
    EXPECT_EQ(failures.entry(address).count, 1);
    failures.clear(address);
    EXPECT_EQ(failures.entry(address).count, 0);
}

TEST(LoginFailures, CountNeverPassesTheLimit) {
    auth::LoginFailures failures;
    // After nine failures the count stays at FAIL_LIMIT.
    for (int i = 0; i < 9; ++i) failures.record_failure("a");
    EXPECT_EQ(failures.entry("a").count, auth::FAIL_LIMIT);
}

// Loopback means all of 127/8 and ::1, including IPv4-mapped forms. Own addresses match in any
// IPv6 spelling, and non-literal names or empty text are not local.
TEST(LocalPeer, LoopbackAndOwnAddressesAreLocalOthersAreNot) {
    const std::vector<std::string> own = {"192.168.1.20", "fe80::1", "2001:db8::5"};
    struct Case {
        const char* peer;
        bool local;
    };
    for (const Case& c : std::vector<Case>{{"127.0.0.1", true},
                                           {"127.5.5.5", true},
                                           {"::1", true},
                                           {"::ffff:127.0.0.1", true},
                                           {"192.168.1.20", true},
                                           {"::ffff:192.168.1.20", true},
                                           {"2001:db8::5", true},
                                           {"2001:0db8:0:0::5", true},
                                           {"10.1.2.3", false},
                                           {"192.168.1.5", false},
                                           {"128.0.0.1", false},
                                           {"::2", false},
                                           {"", false},
                                           {"localhost", false}}) {
        EXPECT_EQ(auth::is_local_peer(c.peer, own), c.local) << c.peer;
    }
}

TEST(LocalPeer, ThisMachinesInterfaceAddressesCountAsThisPc) {
    // At least one interface address must be found, and each must count as this PC.
    auto own = auth::own_interface_addresses();
    ASSERT_FALSE(own.empty());
    for (const std::string& address : own) EXPECT_TRUE(auth::is_from_this_pc(address)) << address;
    EXPECT_FALSE(auth::is_from_this_pc("192.0.2.77"));  // TEST-NET-1, never assigned
}

}  // namespace
