/*
 * Reads, sets and clears the student stored in the caller's session, which is found through the
 * session cookie.
 */
#include "auth/current_student.hpp"

#include "app/app.hpp"
#include "auth/sessions.hpp"
#include "http/http.hpp"

namespace auth {

std::optional<nlohmann::json> get_current_student(app::App& app, const http::Request& request) {
    auto session = app.sessions.find(request.cookie(SESSION_COOKIE));
    // A cookie that finds no live session gives nullopt.
    if (!session) return std::nullopt;
    return session->student;
}

void set_current_student(app::App& app, const http::Request& request, http::Response& response,
                         const nlohmann::json& student) {
    // The token that renew returns goes back in a Set-Cookie header, so the browser holds the new
    // session.
    std::string token = app.sessions.renew(request.cookie(SESSION_COOKIE),
                                           [&student](Session& session) { session.student = student; });
    response.add_header("Set-Cookie", session_cookie(token));
}

void clear_current_student(app::App& app, const http::Request& request) {
    // Changes the session in place and sets no cookie.
    app.sessions.update(request.cookie(SESSION_COOKIE), [](Session& session) { session.student.reset(); });
}

}  // namespace auth
