// Placeholder until sessions land.
#include "app/routes.hpp"

namespace app {
void add_request_hook(http::Router&, App&) {}
}  // namespace app
