// A real server on a loopback port with its own program folder, for route tests.
#include <cstdlib>
#include <iostream>

#include "app/folders.hpp"
#include "support/test_server.hpp"

namespace testing_support {

// Builds the App from a fresh temporary home and the options. `prepare` runs before the App
// exists, so seed files are in place when it first reads the home. Data loads before the router is
// built, and port 0 lets the system choose a free loopback port.
TestServer::TestServer(TestServerOptions options) {
    if (std::getenv("CLASSROOM_TEST_VERBOSE")) log_.set_console(&std::cerr);
    app::Settings settings;
    settings.home = home_.path();
    settings.resources = resources_dir();
    settings.initial_password = options.initial_password;
    settings.captcha_test_code = options.captcha_test_code;
    if (options.prepare) options.prepare(home_.path());
    app_ = std::make_unique<app::App>(std::move(settings), log_);
    if (options.restore_folders) app::initialize_folders(app_->paths, log_);
    app_->initialize_data();
    router_ = std::make_unique<http::Router>();
    app::build_router(*router_, *app_);
    http::ServerOptions server_options;
    server_options.address = "127.0.0.1";
    server_options.port = 0;
    server_ = std::make_unique<http::Server>(*router_, server_options);
    server_->start();
}

// Tears down in reverse order. The server stops before the router and App it serves are destroyed,
// so no request is handled with freed routes.
TestServer::~TestServer() {
    if (server_) server_->stop();
    server_.reset();
    router_.reset();
    app_.reset();
}

// Reads back the port actually bound, since 0 was requested.
std::uint16_t TestServer::port() const { return server_->port(); }

std::string TestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// drain() empties the log's queue, so each batch is appended to log_seen_ and earlier lines stay
// in later results.
std::string TestServer::log_text() {
    for (auto& message : log_.drain()) log_seen_ += message;
    return log_seen_;
}

}  // namespace testing_support
