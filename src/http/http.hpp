// The web framework the handlers see. Beast and Asio stay behind this header (they cost ~25 s
// per translation unit), so handlers include only this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Thrown by framework helpers (JSON body, multipart); the server answers it with the
// framework's own HTML error page and the given status.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string detail) : std::runtime_error(std::move(detail)), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// One file part of a multipart body. Its bytes live in a temporary file that is removed
// with the request, so uploads of any size never sit in memory.
struct FilePart {
    std::string field;         // form field name
    std::string filename;      // exactly as sent (may hold a path, may be empty)
    std::string content_type;  // as sent, may be empty
    std::filesystem::path temp_path;
    std::uint64_t size = 0;

    // Copies (or moves, when possible) the bytes to `target`; throws std::filesystem_error.
    void save_to(const std::filesystem::path& target) const;
    std::string read_all() const;
};

struct Multipart {
    std::vector<std::pair<std::string, std::string>> fields;  // in body order
    std::vector<FilePart> files;                               // in body order

    // First value of a text field.
    std::optional<std::string> field(std::string_view name) const;
    // First file part of that field name.
    const FilePart* file(std::string_view name) const;
};

class Request {
public:
    Request();
    ~Request();
    Request(Request&&) noexcept;
    Request& operator=(Request&&) noexcept;

    std::string method;        // upper case, e.g. "GET"
    std::string target;        // raw request target as sent
    std::string raw_path;      // target without the query, still percent-encoded
    std::string path;          // percent-decoded path
    std::string query_string;  // raw, without "?"
    std::string peer_ip;       // remote address as text ("127.0.0.1")
    Headers headers;
    std::map<std::string, std::string> params;  // route parameters, percent-decoded

    // Case-insensitive header lookup; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // Query parameter (form decoding: "+" is a space); first value.
    std::optional<std::string> query(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> query_params() const;
    // Cookie value by name; empty when absent.
    std::string cookie(std::string_view name) const;

    // Body. Small bodies are held in memory; larger ones are spooled to `body_file`.
    std::uint64_t body_size() const;
    std::string body() const;  // whole body (reads the spooled file when there is one)
    const std::optional<std::filesystem::path>& body_file() const;

    bool is_json() const;       // Content-Type application/json (any parameters)
    bool is_multipart() const;  // Content-Type multipart/form-data
    // Parsed JSON body. Throws HttpError 415 for another content type, 400 for invalid JSON.
    // Any JSON value (also a non-object) is returned.
    nlohmann::json json() const;
    // Parsed multipart body (cached). Throws HttpError 413 past 1000 parts, 400 when malformed.
    const Multipart& form() const;

    // Framework internals use these.
    void set_body_in_memory(std::string data);
    void set_body_file(std::filesystem::path file);

private:
    struct Body;
    std::unique_ptr<Body> body_;
};

struct FileOptions {
    std::string content_type;         // empty: by extension
    std::string disposition;          // "", "inline" or "attachment"
    std::string download_name;        // file name in Content-Disposition (RFC 6266 form when not ASCII)
};

class Response {
public:
    int status = 200;
    Headers headers;
    std::string body;
    // A file answer: the server streams it and handles ETag/Last-Modified (304) and single
    // byte ranges (206/416) against the request.
    std::optional<std::filesystem::path> file;

    void set_header(std::string name, std::string value);  // replaces
    void add_header(std::string name, std::string value);  // appends (Set-Cookie)
    std::string header(std::string_view name) const;

    // JSON answer: keys sorted, non-ASCII escaped as \uXXXX.
    static Response json(const nlohmann::json& value, int status = 200);
    static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
    static Response html(std::string body, int status = 200);
    static Response send_file(const std::filesystem::path& path, const FileOptions& options = {});
    // The framework's own HTML error pages.
    static Response not_found();
    static Response error_page(int status, std::string_view detail = {});
};

// Content type for a file name by its extension ("application/octet-stream" when unknown).
std::string content_type_for(const std::filesystem::path& path);
// Content-Disposition value: `type`; filename="ascii"; filename*=UTF-8''pct (when not ASCII).
std::string content_disposition(std::string_view type, std::string_view filename);
std::string percent_decode(std::string_view text, bool plus_as_space = false);

using Handler = std::function<Response(Request&)>;
using Hook = std::function<void(Request&)>;

class Router;

// Routes registered through a group get the group's prefix.
class RouteGroup {
public:
    RouteGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
    void route(std::vector<std::string> methods, const std::string& pattern, Handler handler);
    void get(const std::string& pattern, Handler handler) { route({"GET"}, pattern, std::move(handler)); }
    void post(const std::string& pattern, Handler handler) { route({"POST"}, pattern, std::move(handler)); }
    void put(const std::string& pattern, Handler handler) { route({"PUT"}, pattern, std::move(handler)); }
    void del(const std::string& pattern, Handler handler) { route({"DELETE"}, pattern, std::move(handler)); }

private:
    Router& router_;
    std::string prefix_;
};

// Patterns: literal segments, "<name>" (one segment) and "<path:name>" (the rest, with slashes).
// The most literal pattern wins. GET routes answer HEAD too. Unknown path: 404 page; known path,
// other method: 405 page. Paths under "/api/" carry CORS permission and preflights are answered.
class Router {
public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void route(std::vector<std::string> methods, const std::string& pattern, Handler handler);
    void get(const std::string& pattern, Handler handler) { route({"GET"}, pattern, std::move(handler)); }
    void post(const std::string& pattern, Handler handler) { route({"POST"}, pattern, std::move(handler)); }
    void put(const std::string& pattern, Handler handler) { route({"PUT"}, pattern, std::move(handler)); }
    void del(const std::string& pattern, Handler handler) { route({"DELETE"}, pattern, std::move(handler)); }
    RouteGroup group(std::string prefix) { return RouteGroup(*this, std::move(prefix)); }
    void before(Hook hook);
    // Called with the text of a handler failure (the server answers 500 and keeps serving).
    void on_error(std::function<void(const std::string&)> log);

    // Decides the answer for one request (hooks, matching, framework refusals, CORS, errors).
    Response dispatch(Request& request) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
    std::string address = "0.0.0.0";
    std::uint16_t port = 0;  // 0: any free port (tests)
    int handler_threads = 16;
    int max_connections = 1000;
    std::uint64_t spool_threshold = 256 * 1024;  // bodies above this go to a temporary file
    std::filesystem::path spool_dir;             // empty: the system's temporary folder
};

class Server {
public:
    Server(const Router& router, ServerOptions options);
    ~Server();  // stops
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens, then serves on background threads. Throws std::system_error when
    // the port cannot be bound.
    void start();
    std::uint16_t port() const;
    // Blocks until stop() is called.
    void wait();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
