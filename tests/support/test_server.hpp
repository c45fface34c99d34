// A real server on a loopback port with its own temporary program folder, and a small
// blocking HTTP client (libcurl) to talk to it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "http/http.hpp"

namespace testing_support {

// A fresh temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct HttpResult {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; last value wins
    std::vector<std::string> set_cookies;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
    std::string header(const std::string& lower_name) const;
};

struct MultipartItem {
    std::string name;
    std::string value;         // text value, or the file's bytes when `filename` is set
    std::optional<std::string> filename;
    std::string content_type;  // for file parts
};

// One client = one cookie jar (one "browser").
class Client {
public:
    explicit Client(std::string base_url);
    ~Client();
    HttpResult get(const std::string& path, const std::vector<std::string>& headers = {});
    HttpResult request(const std::string& method, const std::string& path, const std::string& body = {},
                       const std::vector<std::string>& headers = {});
    HttpResult post_json(const std::string& path, const nlohmann::json& body,
                         const std::vector<std::string>& headers = {});
    HttpResult post_multipart(const std::string& path, const std::vector<MultipartItem>& items);
    void clear_cookies();

private:
    std::string base_url_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct TestServerOptions {
    std::string initial_password = "test-initial-password";
    std::string captcha_test_code;
    // Runs on the program folder before the data layer starts (seed files etc.).
    std::function<void(const std::filesystem::path& home)> prepare;
    bool restore_folders = true;  // restore packaged defaults like a real start
};

// App + router + server on 127.0.0.1:<free port>, with the real packaged resources.
class TestServer {
public:
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    app::App& app() { return *app_; }
    util::Log& log() { return log_; }
    const std::filesystem::path& home() const { return home_.path(); }
    std::uint16_t port() const;
    std::string base_url() const;
    Client client() const { return Client(base_url()); }
    // Lines logged so far (and keeps them for the next call).
    std::string log_text();

private:
    TempDir home_;
    util::Log log_;
    std::unique_ptr<app::App> app_;
    std::unique_ptr<http::Router> router_;
    std::unique_ptr<http::Server> server_;
    std::string log_seen_;
};

// The packaged resources of this build.
std::filesystem::path resources_dir();
// The built program.
std::filesystem::path program_path();

}  // namespace testing_support
