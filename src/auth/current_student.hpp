// The private student signed in with this browser (its session), if any.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace app {
class App;
}
namespace http {
class Request;
class Response;
}

namespace auth {

// The "user" record the private-student sign-in answered, or nullopt.
std::optional<nlohmann::json> get_current_student(app::App& app, const http::Request& request);
// Starts a fresh session for this browser carrying `student` and sets its cookie.
void set_current_student(app::App& app, const http::Request& request, http::Response& response,
                         const nlohmann::json& student);
// Forgets the private student of this browser's session (its operator, if any, stays).
void clear_current_student(app::App& app, const http::Request& request);

}  // namespace auth
