// The handlers of the data-collection routes (registered in routes.cpp).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace app {
class App;
}

namespace collect {

http::Response submit(app::App& app, http::Request& request);
http::Response list_submissions(app::App& app, http::Request& request);
http::Response task_data(app::App& app, http::Request& request);
http::Response task_data_text(app::App& app, http::Request& request);
http::Response deepseek_info(app::App& app, http::Request& request);

// {"success": false, "message": message} with `status`.
http::Response refuse(int status, const std::string& message);

}  // namespace collect
