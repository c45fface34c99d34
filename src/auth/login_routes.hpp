// Captcha, teacher sign-in, the current operator and sign-out.
#pragma once

namespace app {
class App;
}
namespace http {
class Router;
}

namespace auth {

void add_routes(http::Router& router, app::App& app);

}  // namespace auth
