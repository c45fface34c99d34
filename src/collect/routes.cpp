/*
 * Binds the data-collection URLs to their handlers. Each lambda captures the App by reference and
 * passes it, with the request, to one handler, so the App must outlive the router.
 */
#include "collect/routes.hpp"

#include "app/app.hpp"
#include "collect/handlers.hpp"
#include "http/http.hpp"

namespace collect {

void add_routes(http::Router& router, app::App& app) {
    router.post("/api/submit", [&app](http::Request& request) { return submit(app, request); });
    router.get("/api/submissions", [&app](http::Request& request) { return list_submissions(app, request); });
    router.get("/api/data/<user_key>/<task_name>/all", [&app](http::Request& request) { return task_data(app, request); });
    router.get("/api/data/<user_key>/<task_name>/alldata",
               [&app](http::Request& request) { return task_data_text(app, request); });
    router.get("/api/deepseek-info", [&app](http::Request& request) { return deepseek_info(app, request); });
}

// Every handler's failure has one shape: a JSON object with success false and the message, sent
// with the given status.
http::Response refuse(int status, const std::string& message) {
    return http::Response::json({{"success", false}, {"message", message}}, status);
}

}  // namespace collect
