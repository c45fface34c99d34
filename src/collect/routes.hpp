// Data collection: what published pages submit and read back, and the read-out by data key.
#pragma once

namespace app {
class App;
}
namespace http {
class Router;
}

namespace collect {

void add_routes(http::Router& router, app::App& app);

}  // namespace collect
