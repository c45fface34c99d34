// Captcha, teacher sign-in, per-browser sessions, the current operator and sign-out, over
// real sockets against the real server.
#include <gtest/gtest.h>

#include <cairo.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "auth/current_user.hpp"
#include "http/http.hpp"
#include "support/test_server.hpp"

namespace {

using nlohmann::json;
using testing_support::Client;
using testing_support::HttpResult;
using testing_support::TestServer;
using testing_support::TestServerOptions;

// Fixes the captcha answer to "1234", so tests can pass the captcha. The captcha test expects the
// log to mention CAPTCHA_TEST_CODE.
TestServerOptions options() {
    TestServerOptions o;
    o.captcha_test_code = "1234";
    return o;
}

class LoginTest : public ::testing::Test {
protected:
    // Creates one teacher with a subject and one admin. The sign-in tests rely on these two
    // accounts.
    LoginTest() : server(options()) {
        EXPECT_TRUE(server.app().accounts.create_teacher_account("amy", "amy-pass", "Amy", "", "teacher", "数学").success);
        EXPECT_TRUE(server.app().accounts.create_teacher_account("root", "root-pass", "Root", "", "admin").success);
    }

    // Returns the token of a new captcha, or "" if the answer has no token.
    std::string captcha(Client& client) {
        HttpResult result = client.get("/api/captcha");
        EXPECT_EQ(result.status, 200) << result.body;
        return result.json().value("token", "");
    }

    // Fetches a new captcha for every attempt, because a token does not survive a completed
    // sign-in check.
    HttpResult sign_in(Client& client, const std::string& username, const std::string& password) {
        return client.post_json("/api/login/teacher", {{"username", username},
                                                       {"password", password},
                                                       {"captcha_token", captcha(client)},
                                                       {"captcha_code", "1234"}});
    }

    // Returns the lowercase hex value of the first classroom_session cookie, or "" if no such
    // cookie was set.
    static std::string session_token(const HttpResult& result) {
        for (const std::string& cookie : result.set_cookies) {
            std::smatch match;
            if (std::regex_search(cookie, match, std::regex("^classroom_session=([0-9a-f]+);"))) return match[1];
        }
        return "";
    }

    TestServer server;
};

std::pair<int, int> png_size(const std::string& png) {
    // Holds the PNG string and the next read offset, which cairo's stream callback moves forward.
    std::pair<const std::string*, std::size_t> source{&png, 0};
    auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto* s = static_cast<std::pair<const std::string*, std::size_t>*>(closure);
        // A read past the end of the string is reported as a cairo read error instead of copying
        // out of range.
        if (s->second + length > s->first->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, s->first->data() + s->second, length);
        s->second += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &source);
    std::pair<int, int> size{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
    cairo_surface_destroy(surface);
    return size;
}

TEST_F(LoginTest, CaptchaIsATokenAndA160By60Png) {
    Client client = server.client();
    HttpResult result = client.get("/api/captcha");
    ASSERT_EQ(result.status, 200);
    json body = result.json();
    EXPECT_EQ(body["success"], true);
    EXPECT_TRUE(std::regex_match(body["token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    std::string image = body["image"];
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(image.rfind(prefix, 0), 0u);
    std::string base64 = image.substr(prefix.size());
    std::string png(base64.size(), '\0');
    std::size_t length = 0;
    // The output buffer is as long as the base64 text, which is always enough for the decoded
    // bytes. `length` receives the real size.
    ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), base64.data(), base64.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    png.resize(length);
    EXPECT_EQ(png_size(png), std::make_pair(160, 60));
    EXPECT_NE(server.log_text().find("CAPTCHA_TEST_CODE"), std::string::npos);
}

// The checks run in a fixed order: a captcha is present, the token is known, the code is right,
// then both credentials are non-empty, then the credentials match. Only the last check adds to the
// per-address failure count, and an unknown user counts the same as a wrong password. No case
// creates a session.
TEST_F(LoginTest, RefusalsComeInOrderAndOnlyWrongPasswordsCount) {
    struct Case {
        const char* what;
        json fields;  // captcha_token "fresh" is replaced by a new token
        const char* message;
        int failures_after;
    };
    const std::vector<Case> cases = {
        {"no captcha", {{"username", "amy"}, {"password", "x"}}, "请输入验证码", 0},
        {"empty code", {{"username", "amy"}, {"password", "x"}, {"captcha_token", "fresh"}, {"captcha_code", ""}}, "请输入验证码", 0},
        {"unknown token", {{"username", "amy"}, {"password", "x"}, {"captcha_token", "0123"}, {"captcha_code", "1234"}}, "验证码已过期，请刷新", 0},
        {"wrong code", {{"username", "amy"}, {"password", "x"}, {"captcha_token", "fresh"}, {"captcha_code", "9999"}}, "验证码错误", 0},
        {"empty password", {{"username", "amy"}, {"password", ""}, {"captcha_token", "fresh"}, {"captcha_code", "1234"}}, "用户名和密码不能为空", 0},
        {"no user name", {{"password", "x"}, {"captcha_token", "fresh"}, {"captcha_code", "1234"}}, "用户名和密码不能为空", 0},
        {"wrong password", {{"username", "amy"}, {"password", "x"}, {"captcha_token", "fresh"}, {"captcha_code", "1234"}}, "用户名或密码错误", 1},
        {"unknown user", {{"username", "nobody"}, {"password", "x"}, {"captcha_token", "fresh"}, {"captcha_code", "1234"}}, "用户名或密码错误", 2},
    };
    Client client = server.client();
    for (const Case& c : cases) {
        json fields = c.fields;
        // "fresh" stands for a newly issued token. Any other token value is sent as it is.
        if (fields.value("captcha_token", "") == "fresh") fields["captcha_token"] = captcha(client);
        HttpResult result = client.post_json("/api/login/teacher", fields);
        EXPECT_EQ(result.status, 200) << c.what;
        EXPECT_EQ(result.json(), json({{"success", false}, {"message", c.message}})) << c.what;
        EXPECT_EQ(server.app().login_failures.entry("127.0.0.1").count, c.failures_after) << c.what;
    }
    EXPECT_EQ(server.app().sessions.size(), 0u);
}

TEST_F(LoginTest, FiveWrongPasswordsLockTheAddressForNineHundredSeconds) {
    // A shared manual clock replaces real time for the failure counter, so the 900-second lock can
    // be tested without waiting.
    auto now = std::make_shared<std::atomic<double>>(1'800'000'000.0);
    server.app().login_failures.set_clock([now] { return now->load(); });
    Client client = server.client();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(sign_in(client, "amy", "wrong").json()["message"], "用户名或密码错误");

    // Refused before the captcha is looked at, right password or not.
    HttpResult refused = client.post_json("/api/login/teacher", {{"username", "amy"}, {"password", "amy-pass"}});
    EXPECT_EQ(refused.json()["message"], "登录失败次数过多，请15分钟后再试");
    std::string token = captcha(client);
    // At 899 seconds after the fifth failure the address is still locked.
    now->store(now->load() + 899);
    refused = client.post_json("/api/login/teacher",
                               {{"username", "amy"}, {"password", "amy-pass"}, {"captcha_token", token}, {"captcha_code", "1234"}});
    EXPECT_EQ(refused.json()["message"], "登录失败次数过多，请15分钟后再试");
    EXPECT_TRUE(server.app().captchas.contains(token));  // untouched by a refused attempt

    // At 900 seconds the lock lifts. The next wrong password starts counting again at 1, and a
    // successful sign-in resets the count to 0.
    now->store(now->load() + 1);
    EXPECT_EQ(sign_in(client, "amy", "wrong").json()["message"], "用户名或密码错误");
    EXPECT_EQ(server.app().login_failures.entry("127.0.0.1").count, 1);  // counting restarted
    EXPECT_EQ(sign_in(client, "amy", "amy-pass").json()["success"], true);
    EXPECT_EQ(server.app().login_failures.entry("127.0.0.1").count, 0);
}

TEST_F(LoginTest, CaptchaTokensAreConsumedOnceAndExpireAfterThreeHundredSeconds) {
    Client client = server.client();
    auto attempt = [&](const std::string& token, const std::string& code, const std::string& password) {
        return client
            .post_json("/api/login/teacher",
                       {{"username", "amy"}, {"password", password}, {"captcha_token", token}, {"captcha_code", code}})
            .json()
            .value("message", "");
    };

    std::string token = captcha(client);
    // A wrong code leaves the token usable, while a successful check consumes it.
    EXPECT_EQ(attempt(token, "0000", "amy-pass"), "验证码错误");
    EXPECT_EQ(attempt(token, "0000", "amy-pass"), "验证码错误");  // still there after a wrong code
    EXPECT_EQ(attempt(token, "1234", "amy-pass"), "");             // signed in
    EXPECT_EQ(attempt(token, "1234", "amy-pass"), "验证码已过期，请刷新");

    token = captcha(client);
    // An empty password also consumes the token, so the retry with the right password finds it
    // expired.
    EXPECT_EQ(attempt(token, "1234", ""), "用户名和密码不能为空");
    EXPECT_EQ(attempt(token, "1234", "amy-pass"), "验证码已过期，请刷新");

    auto now = std::make_shared<std::atomic<double>>(1'800'000'000.0);
    server.app().captchas.set_clock([now] { return now->load(); });
    token = captcha(client);
    // At 301 seconds on the injected clock the token has expired and has been removed from the
    // store.
    now->store(now->load() + 301);
    EXPECT_EQ(attempt(token, "1234", "amy-pass"), "验证码已过期，请刷新");
    EXPECT_FALSE(server.app().captchas.contains(token));
}

TEST_F(LoginTest, OneTokenPassesAtMostOneOfManySimultaneousSignIns) {
    Client first = server.client();
    std::string token = captcha(first);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    // Eight clients race with the same valid token. Because the token is consumed on use, exactly
    // one sign-in must succeed.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            Client client = server.client();
            json body = client
                            .post_json("/api/login/teacher", {{"username", "amy"},
                                                              {"password", "amy-pass"},
                                                              {"captcha_token", token},
                                                              {"captcha_code", "1234"}})
                            .json();
            if (body["success"] == true) ++passed;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passed.load(), 1);
}

TEST_F(LoginTest, SignInAnswersTheOperatorSummaryAndLogsIt) {
    Client client = server.client();
    HttpResult teacher = sign_in(client, "amy", "amy-pass");
    // The teacher summary has no isAdmin key, while the admin summary has isAdmin set to true.
    EXPECT_EQ(teacher.json(), json({{"success", true},
                                    {"user",
                                     {{"type", "teacher"},
                                      {"username", "amy"},
                                      {"name", "Amy"},
                                      {"subject", "数学"},
                                      {"role", "teacher"}}}}));
    HttpResult admin = sign_in(client, "root", "root-pass");
    EXPECT_EQ(admin.json()["user"]["isAdmin"], true);
    EXPECT_EQ(admin.json()["user"]["role"], "admin");
    std::string log = server.log_text();
    EXPECT_NE(log.find("🔐 Web登录尝试: username=amy, ip=127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("✅ Web登录成功: amy (角色: teacher)"), std::string::npos);
    EXPECT_NE(log.find("✅ Web登录成功: root (角色: admin)"), std::string::npos);
    // The password text must never appear in the log.
    EXPECT_EQ(log.find("amy-pass"), std::string::npos);
}

// Each client gets its own session cookie, so the three act independently. Logging out ends only
// amy's session.
TEST_F(LoginTest, EachBrowserActsForItsOwnSignIn) {
    Client amy = server.client();
    Client root = server.client();
    Client stranger = server.client();
    HttpResult amy_sign_in = sign_in(amy, "amy", "amy-pass");
    ASSERT_EQ(amy_sign_in.json()["success"], true);
    ASSERT_EQ(sign_in(root, "root", "root-pass").json()["success"], true);

    ASSERT_EQ(amy_sign_in.set_cookies.size(), 1u);
    const std::string& cookie = amy_sign_in.set_cookies[0];
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("Path=/"), std::string::npos) << cookie;
    // The session token is 64 hex characters.
    EXPECT_EQ(session_token(amy_sign_in).size(), 64u);

    EXPECT_EQ(amy.get("/api/current").json(),
              json({{"success", true}, {"teacher", "amy"}, {"name", "Amy"}, {"role", "teacher"}, {"subject", "数学"}}));
    EXPECT_EQ(root.get("/api/current").json()["teacher"], "root");
    HttpResult nobody = stranger.get("/api/current");
    EXPECT_EQ(nobody.status, 401);
    EXPECT_EQ(nobody.json(), json({{"success", false}, {"message", "未登录"}}));

    HttpResult out = amy.request("POST", "/api/logout");
    EXPECT_EQ(out.json(), json({{"success", true}, {"message", "退出登录成功"}}));
    EXPECT_EQ(amy.get("/api/current").status, 401);
    EXPECT_EQ(root.get("/api/current").json()["teacher"], "root");
    EXPECT_NE(server.log_text().find("✅ 用户退出登录: amy"), std::string::npos);

    // Signing out with nobody signed in is fine too.
    EXPECT_EQ(stranger.request("POST", "/api/logout").json()["success"], true);
}

// A second sign-in from the same browser replaces the cookie. The earlier token stops working, and
// only one session is left in the store.
TEST_F(LoginTest, EverySignInIssuesAFreshTokenAndEndsTheOldOne) {
    Client browser = server.client();
    std::string first = session_token(sign_in(browser, "amy", "amy-pass"));
    std::string second = session_token(sign_in(browser, "root", "root-pass"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(browser.get("/api/current").json()["teacher"], "root");

    Client replay = server.client();
    EXPECT_EQ(replay.get("/api/current", {"Cookie: classroom_session=" + first}).status, 401);
    EXPECT_EQ(replay.get("/api/current", {"Cookie: classroom_session=" + second}).json()["teacher"], "root");
    EXPECT_EQ(server.app().sessions.size(), 1u);
}

TEST_F(LoginTest, PlainPasswordIsUpgradedAndAbsentFieldsReadAsDefaults) {
    {
        auto& accounts = server.app().accounts;
        std::lock_guard lock(accounts.mutex());
        auto data = accounts.load_accounts();
        data["teachers"].push_back({{"username", "old"}, {"password", "plain-secret"}});
        ASSERT_TRUE(accounts.save_accounts(data));
    }
    Client client = server.client();
    HttpResult result = sign_in(client, "old", "plain-secret");
    // Missing fields read as defaults: the name becomes the username, and the subject is "未设置"
    // here but empty in /api/current.
    EXPECT_EQ(result.json(), json({{"success", true},
                                   {"user",
                                    {{"type", "teacher"},
                                     {"username", "old"},
                                     {"name", "old"},
                                     {"subject", "未设置"},
                                     {"role", "teacher"}}}}));
    std::string stored = server.app().accounts.get_teacher_info("old")->value("password", "");
    EXPECT_NE(stored, "plain-secret");
    // After the sign-in, the stored password has been replaced by an argon2id hash, and the same
    // plain password still works afterwards.
    EXPECT_EQ(stored.rfind("$argon2id$", 0), 0u) << stored;
    EXPECT_EQ(client.get("/api/current").json(),
              json({{"success", true}, {"teacher", "old"}, {"name", "old"}, {"role", "teacher"}, {"subject", ""}}));
    EXPECT_EQ(sign_in(client, "old", "plain-secret").json()["success"], true);
}

// The session outlives the deleted account. /api/current answers 404, and logout still logs the
// session's username.
TEST_F(LoginTest, DeletedAccountIsNotFoundButTheSessionStays) {
    Client client = server.client();
    ASSERT_EQ(sign_in(client, "amy", "amy-pass").json()["success"], true);
    ASSERT_TRUE(server.app().accounts.delete_teacher("amy").success);
    HttpResult result = client.get("/api/current");
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.json(), json({{"success", false}, {"message", "用户不存在"}}));
    client.request("POST", "/api/logout");
    EXPECT_NE(server.log_text().find("✅ 用户退出登录: amy"), std::string::npos);
}

TEST_F(LoginTest, BodiesThatAreNotJsonObjects) {
    Client client = server.client();
    // A JSON array passes the framework's checks but not the login handler, which answers 500 with
    // the "服务器错误: " prefix. Malformed JSON gives 400 and a wrong content type 415; these come from
    // the framework.
    HttpResult array = client.request("POST", "/api/login/teacher", "[1,2]", {"Content-Type: application/json"});
    EXPECT_EQ(array.status, 500);
    EXPECT_EQ(array.json()["message"].get<std::string>().rfind("服务器错误: ", 0), 0u);
    EXPECT_NE(server.log_text().find("💥 Web登录异常: "), std::string::npos);
    EXPECT_EQ(client.request("POST", "/api/login/teacher", "{\"a\":", {"Content-Type: application/json"}).status, 400);
    EXPECT_EQ(client.request("POST", "/api/login/teacher", "username=amy", {"Content-Type: text/plain"}).status, 415);
}

TEST_F(LoginTest, LocalOperatorActsOnlyForThisPcWithoutASession) {
    // The local operator applies only to loopback requests with no session. A browser with its own
    // session is treated as that user.
    server.app().local_operator.set(auth::UserInfo{"root", "Root", "", "admin"});
    Client window_browser = server.client();
    EXPECT_EQ(window_browser.get("/api/current").json()["teacher"], "root");

    Client amy = server.client();
    ASSERT_EQ(sign_in(amy, "amy", "amy-pass").json()["success"], true);
    EXPECT_EQ(amy.get("/api/current").json()["teacher"], "amy");  // its own session wins

    // Requests built by hand check the address rule directly. The same local operator gives
    // nothing to a LAN peer.
    http::Request from_lan;
    from_lan.peer_ip = "10.1.2.3";
    EXPECT_FALSE(auth::get_current_teacher(server.app(), from_lan));
    EXPECT_FALSE(auth::is_admin(server.app(), from_lan));
    http::Request from_loopback;
    from_loopback.peer_ip = "127.0.0.1";
    EXPECT_EQ(auth::get_current_teacher(server.app(), from_loopback), "root");
    EXPECT_TRUE(auth::is_admin(server.app(), from_loopback));

    server.app().local_operator.clear();
    EXPECT_EQ(window_browser.get("/api/current").status, 401);
}

TEST_F(LoginTest, AdminRightsAreReadFromTheStoreAtEachCheck) {
    Client client = server.client();
    ASSERT_EQ(sign_in(client, "root", "root-pass").json()["success"], true);
    // Signs in a second time and uses the token from that sign-in. A request from a LAN address
    // carrying it must then depend on the session alone.
    std::string token = session_token(sign_in(client, "root", "root-pass"));
    http::Request request;
    request.peer_ip = "10.1.2.3";
    request.headers.emplace_back("Cookie", "classroom_session=" + token);
    EXPECT_TRUE(auth::is_admin(server.app(), request));
    {
        auto& accounts = server.app().accounts;
        std::lock_guard lock(accounts.mutex());
        auto data = accounts.load_accounts();
        for (auto& teacher : data["teachers"])
            if (teacher["username"] == "root") teacher["role"] = "teacher";
        ASSERT_TRUE(accounts.save_accounts(data));
    }
    // is_admin reads the role from the store, so the change takes effect at once. The user info
    // still holds the role recorded at sign-in.
    EXPECT_FALSE(auth::is_admin(server.app(), request));
    EXPECT_EQ(auth::get_current_user_info(server.app(), request)->role, "admin");  // snapshot of sign-in
}

TEST_F(LoginTest, IdleSessionEndsAfterTwelveHours) {
    auto now = std::make_shared<std::atomic<double>>(1'800'000'000.0);
    server.app().sessions.set_clock([now] { return now->load(); });
    Client client = server.client();
    ASSERT_EQ(sign_in(client, "amy", "amy-pass").json()["success"], true);
    // After 11 hours the session still works, and this use restarts the idle timer.
    now->store(now->load() + 11 * 3600);
    EXPECT_EQ(client.get("/api/current").status, 200);  // use keeps it alive
    // 12 hours and 1 second after that last use the session has ended. This shows that expiry
    // counts from the last use, not from sign-in.
    now->store(now->load() + 12 * 3600 + 1);
    EXPECT_EQ(client.get("/api/current").status, 401);
}

TEST_F(LoginTest, DamagedAccountStoreIsAServerErrorThatCountsNothing) {
    Client client = server.client();
    std::string token = captcha(client);
    // Overwrites the account store with invalid JSON after the captcha has been issued.
    std::ofstream(server.app().paths.accounts_file, std::ios::trunc) << "{ not json";
    HttpResult result = client.post_json("/api/login/teacher", {{"username", "amy"},
                                                                {"password", "amy-pass"},
                                                                {"captcha_token", token},
                                                                {"captcha_code", "1234"}});
    EXPECT_EQ(result.status, 500);
    EXPECT_EQ(result.json()["message"].get<std::string>().rfind("服务器错误: ", 0), 0u) << result.body;
    // A broken store is a server error, not a failed password, so the failure count stays 0. The
    // captcha token is still consumed.
    EXPECT_EQ(server.app().login_failures.entry("127.0.0.1").count, 0);
    EXPECT_FALSE(server.app().captchas.contains(token));
    EXPECT_NE(server.log_text().find("💥 Web登录异常: "), std::string::npos);
}

}  // namespace
