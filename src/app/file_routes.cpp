// Placeholder until the public file routes land.
#include "app/routes.hpp"

namespace app {
void add_file_routes(http::Router&, App&) {}
}  // namespace app
