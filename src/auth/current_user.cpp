/*
 * Resolves the operator behind a request: the teacher of a live session first, otherwise the
 * control window's operator for requests from this PC. Sign-in stores the operator in a renewed
 * session, and is_admin checks the role held in the stored account.
 */
#include "auth/current_user.hpp"

#include "app/app.hpp"
#include "auth/local_operator.hpp"
#include "auth/sessions.hpp"
#include "http/http.hpp"

namespace auth {

namespace {

// The caller's session decides; without a live one, only a request from this PC gets the
// control window's operator.
std::optional<UserInfo> operator_for(app::App& app, const http::Request& request) {
    // Any live session decides, and its teacher is returned as stored, with no fallback to the
    // local operator.
    if (auto session = app.sessions.find(request.cookie(SESSION_COOKIE))) return session->teacher;
    auto local = app.local_operator.get();
    if (local && is_from_this_pc(request.peer_ip)) return local;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> get_current_teacher(app::App& app, const http::Request& request) {
    auto info = operator_for(app, request);
    if (!info) return std::nullopt;
    return info->username;
}

std::optional<UserInfo> get_current_user_info(app::App& app, const http::Request& request) {
    return operator_for(app, request);
}

void set_current_user(app::App& app, const http::Request& request, http::Response& response,
                      const UserInfo& info) {
    // The token that renew returns is sent back as the session cookie.
    std::string token =
        app.sessions.renew(request.cookie(SESSION_COOKIE), [&info](Session& session) { session.teacher = info; });
    response.add_header("Set-Cookie", session_cookie(token));
}

bool is_admin(app::App& app, const http::Request& request) {
    auto username = get_current_teacher(app, request);
    if (!username) return false;
    // The role is read from the accounts store on every call, not from the session's copy; a
    // missing account, or a role that is absent, not a string or not "admin", gives false.
    auto account = app.accounts.get_teacher_info(*username);
    if (!account || !account->is_object()) return false;
    auto role = account->find("role");
    return role != account->end() && role->is_string() && role->get<std::string>() == "admin";
}

}  // namespace auth
