// Route registrations of every module; build_router calls them in order.
#pragma once

namespace http {
class Router;
}

namespace app {
class App;

// Before every request: loads the caller's operator data.
void add_request_hook(http::Router& router, App& app);
// Public file routes: "/", front end, sites, uploads, data (registered last: catch-alls).
void add_file_routes(http::Router& router, App& app);

}  // namespace app
