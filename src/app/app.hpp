// The one object that owns the stores, caches, sessions and workers. Route modules receive it
// in their add_routes; there are no mutable globals, so a test can run several servers.
#pragma once

#include "app/settings.hpp"
#include "auth/captcha.hpp"
#include "auth/captcha_image.hpp"
#include "auth/local_operator.hpp"
#include "auth/login_failures.hpp"
#include "auth/sessions.hpp"
#include "collect/record_cache.hpp"
#include "store/account_store.hpp"
#include "store/shared_data.hpp"
#include "store/teacher_data.hpp"
#include "store/verification_codes.hpp"
#include "util/log.hpp"

namespace http {
class Router;
}

namespace app {

class App {
public:
    App(Settings settings, util::Log& log);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Loads the account store and shared data and starts the workers. Throws store::StoreError
    // when the account store cannot be read.
    void initialize_data();
    // Stops the workers and saves changed teacher data once more.
    void shutdown();

    Settings settings;
    Paths paths;
    util::Log& log;
    store::AccountStore accounts;
    store::TeacherDataStore teacher_data;
    store::SharedDataStore shared_data;
    store::VerificationCodes verification;
    auth::Sessions sessions;
    auth::CaptchaStore captchas;
    auth::CaptchaPainter captcha_painter;  // captcha_painter.available(): CAPTCHA_AVAILABLE
    auth::LoginFailures login_failures;
    auth::LocalOperator local_operator;  // the control window's sign-in
    collect::RecordCache record_cache;  // parsed submission records, checked against the files
};

// Registers every module's routes, the request hook and the error log on `router`.
void build_router(http::Router& router, App& app);

}  // namespace app
