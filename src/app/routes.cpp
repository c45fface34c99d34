// The route table: every module registers its routes here, in one place.
#include "app/app.hpp"
#include "app/routes.hpp"
#include "auth/login_routes.hpp"
#include "collect/routes.hpp"
#include "http/http.hpp"

namespace app {

void build_router(http::Router& router, App& app) {
    router.on_error([&app](const std::string& error) { app.log.line("❌ 请求处理异常: " + error); });
    add_request_hook(router, app);
    // Module route registrations (each module's add_routes) are listed here.
    auth::add_routes(router, app);
    collect::add_routes(router, app);
    add_file_routes(router, app);
}

}  // namespace app
