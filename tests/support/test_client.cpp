// Temporary folders and the libcurl client of the test support library.
#include <unistd.h>

#include <random>
#include <stdexcept>

#include <curl/curl.h>

#include "support/test_server.hpp"

namespace testing_support {

namespace {

// The test programs sit in the build folder, next to the program and its resources.
std::filesystem::path build_dir() {
#ifdef CLASSROOM_BINARY_DIR
    // A build-time folder when defined, otherwise the folder of the running test binary read from
    // /proc/self/exe, which exists only on Linux.
    return CLASSROOM_BINARY_DIR;
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

// Only ASCII letters change, enough for header names.
std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Created as a function-local static in Client's constructor, so curl_global_init runs once,
// before the first handle.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Returning the full byte count tells curl everything was taken; any other value would abort the
// transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Header names are lower-cased and later duplicates overwrite earlier ones in headers, while every
// Set-Cookie value is also kept in order; lines without a colon, such as the blank end line, are
// skipped.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
    auto* result = static_cast<HttpResult*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("HTTP/")) {
        // A new status line (after 100 Continue or a redirect): start over.
        result->headers.clear();
        result->set_cookies.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return size * count;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "set-cookie") result->set_cookies.push_back(value);
    result->headers[name] = value;
    return size * count;
}

}  // namespace

// The name joins the process id with a random number; create_directory returns false when the name
// exists, so up to 100 names are tried before giving up.
TempDir::TempDir() {
    static std::random_device device;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("classroom-test-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

// Expects the lower-cased name; a missing header and an empty one both give an empty string.
std::string HttpResult::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string{} : it->second;
}

struct Client::Impl {
    CURL* curl = nullptr;
};

Client::Client(std::string base_url) : base_url_(std::move(base_url)), impl_(std::make_unique<Impl>()) {
    static CurlGlobal global;
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw std::runtime_error("curl_easy_init failed");
    // An empty cookie file turns on curl's in-memory cookie engine, so cookies set by one response
    // are sent with later requests on this client.
    curl_easy_setopt(impl_->curl, CURLOPT_COOKIEFILE, "");
    // "*" bypasses any proxy from the environment for every host.
    curl_easy_setopt(impl_->curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(impl_->curl, CURLOPT_NOSIGNAL, 1L);
}

Client::~Client() {
    if (impl_ && impl_->curl) curl_easy_cleanup(impl_->curl);
}

HttpResult Client::get(const std::string& path, const std::vector<std::string>& headers) {
    return request("GET", path, {}, headers);
}

namespace {

// Owns header_list and frees it after the transfer whether it succeeds or not; only transport
// failures throw, while any HTTP status, error codes included, is returned in result.
HttpResult perform(CURL* curl, const std::string& url, curl_slist* header_list) {
    HttpResult result;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(header_list);
    if (code != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(code) + " " + url);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

curl_slist* make_headers(const std::vector<std::string>& headers) {
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    return list;
}

}  // namespace

HttpResult Client::request(const std::string& method, const std::string& path, const std::string& body,
                           const std::vector<std::string>& headers) {
    // The one handle is reused across requests, so every option an earlier request set is reset
    // here; for example PUT becomes a POST with the custom verb PUT and the body as POST fields.
    CURL* curl = impl_->curl;
    // Clears a form left on the handle by post_multipart.
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
    }
    auto list = make_headers(headers);
    // curl would otherwise wait for "100 Continue" on larger bodies.
    list = curl_slist_append(list, "Expect:");
    return perform(curl, base_url_ + path, list);
}

HttpResult Client::post_json(const std::string& path, const nlohmann::json& body, const std::vector<std::string>& headers) {
    auto all = headers;
    all.push_back("Content-Type: application/json");
    return request("POST", path, body.dump(), all);
}

// A part gets a file name, and then its content type, only when item.filename is set; the form is
// detached from the handle before being freed, on both the success and the failure path.
HttpResult Client::post_multipart(const std::string& path, const std::vector<MultipartItem>& items) {
    CURL* curl = impl_->curl;
    curl_mime* mime = curl_mime_init(curl);
    for (const auto& item : items) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, item.name.c_str());
        curl_mime_data(part, item.value.data(), item.value.size());
        if (item.filename) {
            curl_mime_filename(part, item.filename->c_str());
            if (!item.content_type.empty()) curl_mime_type(part, item.content_type.c_str());
        }
    }
    curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
    HttpResult result;
    try {
        result = perform(curl, base_url_ + path, curl_slist_append(nullptr, "Expect:"));
    } catch (...) {
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
        curl_mime_free(mime);
        throw;
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
    return result;
}

// Erases every cookie the handle holds in memory.
void Client::clear_cookies() { curl_easy_setopt(impl_->curl, CURLOPT_COOKIELIST, "ALL"); }

std::filesystem::path resources_dir() { return build_dir() / "resources"; }

// The server binary is expected in the same build folder as resources.
std::filesystem::path program_path() { return build_dir() / "classroom-server"; }

}  // namespace testing_support
