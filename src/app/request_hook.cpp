// Before every request: the caller's operator has their teacher data in the cache.
#include <exception>
#include <string>

#include "app/app.hpp"
#include "app/routes.hpp"
#include "auth/current_user.hpp"
#include "http/http.hpp"

namespace app {

void add_request_hook(http::Router& router, App& app) {
    router.before([&app](http::Request& request) {
        try {
            if (auto username = auth::get_current_teacher(app, request))
                app.teacher_data.load_teacher_data_to_memory(*username);
        } catch (const std::exception& e) {
            // The request goes on regardless; the route reports its own trouble.
            app.log.line(std::string("⚠️ 加载教师数据失败: ") + e.what());
        }
    });
}

}  // namespace app
