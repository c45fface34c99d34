// Who is acting for a request: the browser's own session (cookie), or, for requests from
// this PC without a session, the control window's local operator.
#pragma once

#include <optional>
#include <string>

namespace app {
class App;
}
namespace http {
class Request;
class Response;
}

namespace auth {

// teacher_info: the operator record taken at sign-in.
struct UserInfo {
    std::string username;
    std::string name;
    std::string subject;
    std::string role;  // "admin" or "teacher"
};

std::optional<std::string> get_current_teacher(app::App& app, const http::Request& request);
std::optional<UserInfo> get_current_user_info(app::App& app, const http::Request& request);
// Starts a fresh session for this browser and sets its cookie on `response`.
void set_current_user(app::App& app, const http::Request& request, http::Response& response,
                      const UserInfo& info);
// Signed in, and the account store holds that account with role "admin" (read at each call).
bool is_admin(app::App& app, const http::Request& request);

}  // namespace auth
