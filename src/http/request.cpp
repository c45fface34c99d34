// Request accessors: headers, query, cookies and the body (memory or spooled file).
#include <fstream>
#include <system_error>

#include "http/detail.hpp"
#include "http/http.hpp"

namespace http {

// Holds the body either as bytes in `memory` or as a path to a spooled file, with `size` set by
// whichever setter ran last. `Request` reaches it through a unique pointer. After a move, the
// source's pointer is null, so only the Request that ends up owning the Body deletes its files.
struct Request::Body {
    std::string memory;
    std::optional<std::filesystem::path> file;
    std::uint64_t size = 0;
    // Mutable so that the const `form()` can fill this cache on first use. After that first call,
    // later calls return the same parsed object.
    mutable std::optional<Multipart> form;

    // The request's temporary files go with it.
    ~Body() {
        // Uses the error_code overloads so the destructor never throws, even when a file is
        // already gone.
        std::error_code ignored;
        if (file) std::filesystem::remove(*file, ignored);
        // Upload files that the multipart parser wrote out are deleted together with the spooled
        // body.
        if (form)
            for (const auto& part : form->files) std::filesystem::remove(part.temp_path, ignored);
    }
};

// Every request starts with an empty in-memory body of size 0.
Request::Request() : body_(std::make_unique<Body>()) {}
Request::~Request() = default;
// Moves transfer ownership of the Body. Its temporary files are therefore removed exactly once, by
// the Request that holds it last.
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

// Compares names case-insensitively and returns the first match. It returns an empty string both
// when the header is absent and when it is empty; `has_header` tells the two apart.
std::string Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (detail::iequals(key, name)) return value;
    return {};
}

bool Request::has_header(std::string_view name) const {
    for (const auto& entry : headers)
        if (detail::iequals(entry.first, name)) return true;
    return false;
}

// Splits on '&' and skips empty items, so "a=1&&b" yields two pairs. An item without '=' gets an
// empty value. Both sides are percent-decoded with '+' read as a space. Duplicates are kept in
// order. Example: "q=a+b%21&x" gives ("q","a b!") and ("x","").
std::vector<std::pair<std::string, std::string>> Request::query_params() const {
    std::vector<std::pair<std::string, std::string>> result;
    std::string_view rest = query_string;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        // Once no '&' remains, `rest` becomes empty and the loop ends after this item.
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        result.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    return result;
}

// Re-parses the whole query string on each call and returns the first value whose decoded key
// matches exactly, case-sensitively. nullopt means the key is absent, while "?x" gives an empty
// string.
std::optional<std::string> Request::query(std::string_view name) const {
    for (auto& [key, value] : query_params())
        if (key == name) return value;
    return std::nullopt;
}

// Searches every Cookie header, splitting on ';' and trimming spaces and tabs. Items without '='
// are skipped. Names compare case-sensitively and the first match wins. Values are not
// percent-decoded. A value loses its surrounding quotes only when both are present: "a=1; b=\"x
// y\"" gives "x y" for "b". Returns an empty string when the cookie is not found.
std::string Request::cookie(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (!detail::iequals(key, "cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            std::size_t semi = rest.find(';');
            std::string_view item = detail::trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            std::size_t eq = item.find('=');
            if (eq == std::string_view::npos || detail::trim(item.substr(0, eq)) != name) continue;
            std::string_view found = detail::trim(item.substr(eq + 1));
            if (found.size() >= 2 && found.front() == '"' && found.back() == '"') found = found.substr(1, found.size() - 2);
            return std::string(found);
        }
    }
    return {};
}

std::uint64_t Request::body_size() const { return body_->size; }

// For a spooled body, this reads the whole file on every call. The buffer is sized by the size
// recorded in `set_body_file`, then shrunk to the bytes actually read. A file that has since
// shrunk gives a shorter string, and a grown one is cut at the recorded size.
std::string Request::body() const {
    if (!body_->file) return body_->memory;
    std::ifstream in(*body_->file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read spooled request body");
    std::string data(static_cast<std::size_t>(body_->size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<std::size_t>(in.gcount()));
    return data;
}

const std::optional<std::filesystem::path>& Request::body_file() const { return body_->file; }

// Content-Type parameters and letter case are ignored. Matches "application/json" and suffixed
// types such as "application/ld+json".
bool Request::is_json() const {
    std::string type = detail::mime_type_of(header("Content-Type"));
    return type == "application/json" ||
           (type.starts_with("application/") && type.size() > 5 && type.ends_with("+json"));
}

bool Request::is_multipart() const { return detail::mime_type_of(header("Content-Type")) == "multipart/form-data"; }

// Throws HttpError 415 when the Content-Type is not JSON and 400 when parsing fails. The whole
// body is read first, from the spooled file if there is one.
nlohmann::json Request::json() const {
    if (!is_json()) throw HttpError(415, "Did not attempt to load JSON data because the request Content-Type was not 'application/json'.");
    try {
        return nlohmann::json::parse(body());
    } catch (const nlohmann::json::exception&) {
        throw HttpError(400, "Failed to decode JSON object.");
    }
}

// Parses once and caches the result in `body_->form`. A non-multipart request yields an empty
// Multipart. When the body is spooled, part files go in the spool file's directory; otherwise an
// empty directory path is passed.
const Multipart& Request::form() const {
    if (!body_->form) {
        std::filesystem::path temp_dir = body_->file ? body_->file->parent_path() : std::filesystem::path{};
        if (!is_multipart()) {
            body_->form.emplace();
        } else {
            // Null for in-memory bodies, so the parser works from `body_->memory` instead.
            const std::filesystem::path* file = body_->file ? &*body_->file : nullptr;
            body_->form = detail::parse_multipart(header("Content-Type"), body_->memory, file, temp_dir);
        }
    }
    return *body_->form;
}

void Request::set_body_in_memory(std::string data) {
    // Size is taken before the move empties `data`.
    body_->size = data.size();
    body_->memory = std::move(data);
}

void Request::set_body_file(std::filesystem::path file) {
    std::error_code ec;
    // Size is read from the filesystem now. If it cannot be read, it becomes 0, and `body()` then
    // returns an empty string.
    auto size = std::filesystem::file_size(file, ec);
    body_->size = ec ? 0 : size;
    // Clearing memory leaves the file as the only body source for `body()` and `form()`.
    body_->memory.clear();
    body_->file = std::move(file);
}

}  // namespace http
