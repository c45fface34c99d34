/*
 * Serves the sign-in flow: a captcha image with its token, teacher sign-in, the current operator
 * and sign-out. Sign-in checks the address lockout first, then the captcha, then the fields, and
 * only then the password. A locked-out client or a failed captcha therefore never reaches password
 * checking or adds to the failure count. A successful sign-in starts a fresh browser session
 * through set_current_user and loads the teacher's data into memory. A stored plain password that
 * matches is replaced by a hash.
 */
#include "auth/login_routes.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/app.hpp"
#include "auth/captcha.hpp"
#include "auth/captcha_image.hpp"
#include "auth/current_user.hpp"
#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "http/http.hpp"

namespace auth {

namespace {

using nlohmann::json;
using store::ojson;

http::Response refuse(const std::string& message, int status = 200) {
    // Refusals default to HTTP 200 with success false, so the client reads the message from the
    // body. Server faults pass 500 instead.
    return http::Response::json({{"success", false}, {"message", message}}, status);
}

http::Response answer(json fields) {
    fields["success"] = true;
    return http::Response::json(fields);
}

// A text field of the request body; absent or null reads as empty.
std::string body_text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    // A number or an object where text is expected throws; login_teacher turns that into a 500
    // that carries this message.
    if (!it->is_string()) throw std::runtime_error(std::string("字段类型错误: ") + key);
    return it->get<std::string>();
}

// A field of an account record as sent to the client; `fallback` when the record lacks it.
json account_field(const ojson& account, const char* key, const json& fallback) {
    auto it = account.find(key);
    if (it == account.end()) return fallback;
    // The account store uses ordered JSON and replies use plain JSON, so the value is carried
    // across by dumping it and parsing it again.
    return json::parse(it->dump());
}

std::string account_text(const ojson& account, const char* key, const std::string& fallback) {
    auto it = account.find(key);
    // A field that is present but not a string reads as the fallback. For example, a numeric role
    // becomes "teacher" here.
    return it != account.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// User names come from the request: keep them from forging extra log lines.
std::string loggable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

// Replaces the plain value the sign-in just matched by its hash, unless it changed meanwhile.
void upgrade_password(app::App& app, const std::string& username, const std::string& stored,
                      const std::string& password) {
    std::string hashed = hash_password(password);  // slow on purpose: outside the lock
    // The accounts are read again under the store's lock, so a save made by someone else meanwhile
    // is not overwritten with stale data.
    std::lock_guard lock(app.accounts.mutex());
    ojson data = app.accounts.load_accounts();
    auto teachers = data.find("teachers");
    if (teachers == data.end() || !teachers->is_array()) return;
    for (ojson& teacher : *teachers) {
        if (account_text(teacher, "username", "") != username) continue;
        // If the stored value no longer equals the plain value that was just checked, it was
        // changed meanwhile, and the new hash is dropped.
        if (account_text(teacher, "password", "") != stored) return;
        teacher["password"] = hashed;
        // A failed save is only logged. The sign-in still succeeds, and the plain value matches
        // again and is upgraded at a later sign-in.
        if (!app.accounts.save_accounts(data)) app.log.line("⚠️ 密码升级保存失败: " + loggable(username));
        return;
    }
}

// The account when the password matches it; nullopt for no account or a wrong password.
std::optional<ojson> verified_account(app::App& app, const std::string& username, const std::string& password) {
    auto account = app.accounts.get_teacher_info(username);
    // A record that is not an object is treated like a missing account, so it counts as a wrong
    // password.
    if (!account || !account->is_object()) return std::nullopt;
    std::string stored = account_text(*account, "password", "");
    PasswordCheck check = verify_password(password, stored);
    if (!check.matches) return std::nullopt;
    // In the shown verify_password, only a matching plain stored value sets needs_upgrade; an
    // argon2 hash never does.
    if (check.needs_upgrade) upgrade_password(app, username, stored, password);
    return account;
}

http::Response captcha(app::App& app) {
    // Without the painter, no captcha token is issued at all.
    if (!app.captcha_painter.available()) return refuse("验证码服务未安装", 500);
    CaptchaStore::Issued issued;
    try {
        issued = app.captchas.issue();
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 验证码生成失败: ") + e.what());
        return refuse("验证码生成失败", 500);
    }
    std::string png;
    try {
        png = app.captcha_painter.draw(issued.code, app.paths.resource_path("statics/webfonts/arial.ttf"));
    } catch (const std::exception& e) {
        // The custom font can fail to load; the plain drawing is then tried with the same code
        // before giving up.
        app.log.line(std::string("⚠️ 自定义字体验证码生成失败，使用备用方法: ") + e.what());
        try {
            png = app.captcha_painter.draw_plain(issued.code);
        } catch (const std::exception& fallback_error) {
            app.log.line(std::string("❌ 备用验证码也失败: ") + fallback_error.what());
            return refuse("验证码生成失败", 500);
        }
    }
    return answer({{"token", issued.token}, {"image", png_data_url(png)}});
}

http::Response login_teacher(app::App& app, http::Request& request) {
    try {
        json body = request.json();
        if (!body.is_object()) throw std::runtime_error("请求内容必须是JSON对象");
        const std::string& address = request.peer_ip;

        // The lockout is checked before the captcha, so a locked-out address gets the same refusal
        // whatever it sends.
        if (app.login_failures.is_blocked(address)) return refuse("登录失败次数过多，请15分钟后再试");
        std::string captcha_token = body_text(body, "captcha_token");
        std::string captcha_code = body_text(body, "captcha_code");
        if (captcha_token.empty() || captcha_code.empty()) return refuse("请输入验证码");
        // An expired or wrong captcha is refused without counting as a password failure.
        switch (app.captchas.check(captcha_token, captcha_code)) {
            case CaptchaCheck::expired: return refuse("验证码已过期，请刷新");
            case CaptchaCheck::wrong: return refuse("验证码错误");
            case CaptchaCheck::passed: break;
        }

        std::string username = body_text(body, "username");
        std::string password = body_text(body, "password");
        app.log.line("🔐 Web登录尝试: username=" + loggable(username) + ", ip=" + address);
        // Empty fields are refused without recording a failure.
        if (username.empty() || password.empty()) return refuse("用户名和密码不能为空");
        auto account = verified_account(app, username, password);
        if (!account) {
            // An unknown user and a wrong password are recorded and answered alike, so the reply
            // does not show which user names exist.
            app.login_failures.record_failure(address);
            return refuse("用户名或密码错误");
        }

        app.login_failures.clear(address);
        // info keeps empty strings for a missing name or subject, while the reply below shows the
        // username or "未设置" instead. Both use "teacher" when the role is missing.
        UserInfo info{username, account_text(*account, "name", ""), account_text(*account, "subject", ""),
                      account_text(*account, "role", "teacher")};
        json user = {{"type", "teacher"},
                     {"username", username},
                     {"name", account_field(*account, "name", username)},
                     {"subject", account_field(*account, "subject", "未设置")},
                     {"role", account_field(*account, "role", "teacher")}};
        // isAdmin depends only on a string role of "admin"; a missing or non-string role leaves it
        // out.
        if (info.role == "admin") user["isAdmin"] = true;
        http::Response response = answer({{"user", user}});
        // This adds the new session's cookie to the response, so the response has to be built
        // first.
        set_current_user(app, request, response, info);
        app.teacher_data.load_teacher_data_to_memory(username);
        app.log.line("✅ Web登录成功: " + loggable(username) + " (角色: " + loggable(info.role) + ")");
        return response;
    } catch (const http::HttpError&) {
        throw;  // wrong content type or broken JSON: the framework's own answer
    } catch (const std::exception& e) {
        app.log.line(std::string("💥 Web登录异常: ") + e.what());
        return refuse(std::string("服务器错误: ") + e.what(), 500);
    }
}

http::Response current(app::App& app, http::Request& request) {
    try {
        auto username = get_current_teacher(app, request);
        if (!username) return refuse("未登录", 401);
        auto account = app.accounts.get_teacher_info(*username);
        // An operator whose account was removed after sign-in gets 404 here, while the session
        // itself stays.
        if (!account) return refuse("用户不存在", 404);
        return answer({{"teacher", *username},
                       {"name", account_field(*account, "name", *username)},
                       {"role", account_field(*account, "role", "teacher")},
                       {"subject", account_field(*account, "subject", "")}});
    } catch (const std::exception& e) {
        return refuse(e.what(), 500);
    }
}

http::Response logout(app::App& app, http::Request& request) {
    try {
        std::string token = request.cookie(SESSION_COOKIE);
        // end returns contents only for a live session, so an idle or unknown token logs nothing.
        auto ended = app.sessions.end(token);
        if (ended && ended->teacher) app.log.line("✅ 用户退出登录: " + loggable(ended->teacher->username));
        http::Response response = answer({{"message", "退出登录成功"}});
        // The cookie is cleared only when the browser sent one. Sign-out without a cookie still
        // answers success.
        if (!token.empty()) response.add_header("Set-Cookie", expired_session_cookie());
        return response;
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 退出登录失败: ") + e.what());
        return refuse(e.what(), 500);
    }
}

}  // namespace

void add_routes(http::Router& router, app::App& app) {
    // Each handler captures app by reference, so app must outlive the router.
    router.get("/api/captcha", [&app](http::Request&) { return captcha(app); });
    router.post("/api/login/teacher", [&app](http::Request& request) { return login_teacher(app, request); });
    router.get("/api/current", [&app](http::Request& request) { return current(app, request); });
    router.post("/api/logout", [&app](http::Request& request) { return logout(app, request); });
}

}  // namespace auth
