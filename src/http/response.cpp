// Answers: JSON, text, HTML, files, the framework's own error pages and header helpers.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <utf8proc.h>

#include "http/detail.hpp"
#include "http/http.hpp"

namespace http {

namespace {

// One row of the error table: status code, short reason phrase and the default paragraph for the
// error page.
struct ErrorText {
    int status;
    const char* reason;
    const char* description;
};

// Same wording as the usual Python web stack, so clients see familiar pages.
constexpr ErrorText error_texts[] = {
    {400, "Bad Request", "The browser (or proxy) sent a request that this server could not understand."},
    {401, "Unauthorized",
     "The server could not verify that you are authorized to access the URL requested. You either supplied "
     "the wrong credentials (e.g. a bad password), or your browser doesn't understand how to supply the "
     "credentials required."},
    {403, "Forbidden",
     "You don't have the permission to access the requested resource. It is either read-protected or not "
     "readable by the server."},
    {404, "Not Found",
     "The requested URL was not found on the server. If you entered the URL manually please check your "
     "spelling and try again."},
    {405, "Method Not Allowed", "The method is not allowed for the requested URL."},
    {413, "Request Entity Too Large", "The data value transmitted exceeds the capacity limit."},
    {415, "Unsupported Media Type", "The server does not support the media type transmitted in the request."},
    {416, "Requested Range Not Satisfiable", "The server cannot provide the requested range."},
    {431, "Request Header Fields Too Large", "One or more header fields exceeds the maximum size."},
    {500, "Internal Server Error",
     "The server encountered an internal error and was unable to complete your request. Either the server is "
     "overloaded or there is an error in the application."},
};

// Linear search. Returns nullptr for statuses outside the table, and callers then fall back to
// `reason_phrase`.
const ErrorText* find_error_text(int status) {
    for (const auto& text : error_texts)
        if (text.status == status) return &text;
    return nullptr;
}

// Escapes &, <, > and double quotes but not apostrophes. This is enough for text inside elements,
// which is where `error_page` puts the description.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Letters, digits and "-._~" are always kept. `safe` adds further characters the caller wants left
// as they are.
bool is_unreserved(unsigned char c, std::string_view safe) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || safe.find(static_cast<char>(c)) != std::string_view::npos;
}

// Every other byte becomes "%" plus two uppercase hex digits, one escape per byte of a multi-byte
// UTF-8 character. Example: a space becomes "%20" and "é" becomes "%C3%A9".
std::string percent_encode(std::string_view text, std::string_view safe) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (is_unreserved(c, safe)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// NFKD, then every non-ASCII byte dropped: "é" keeps its "e".
std::string ascii_fallback(std::string_view name) {
    // Starts from the raw name, so if utf8proc fails (for example on invalid UTF-8), non-ASCII
    // bytes are simply dropped from the original.
    std::string decomposed(name);
    utf8proc_uint8_t* mapped = nullptr;
    auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                               static_cast<utf8proc_ssize_t>(name.size()), &mapped,
                               static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT));
    // utf8proc_map returns the byte count or a negative error. The buffer it allocates is released
    // with free, which is a no-op on null.
    if (length >= 0 && mapped) decomposed.assign(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
    std::free(mapped);
    std::string out;
    for (unsigned char c : decomposed)
        if (c < 0x80) out += static_cast<char>(c);
    return out;
}

// Wraps the text in double quotes and backslash-escapes quotes and backslashes: a"b becomes
// "a\"b".
std::string quote_header(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Returns -1 for a non-hex character, which makes `percent_decode` keep a malformed escape
// literally.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Removes every existing header with this name, case-insensitively, then appends. The header ends
// up exactly once, at the end of the list.
void Response::set_header(std::string name, std::string value) {
    for (auto it = headers.begin(); it != headers.end();) {
        if (detail::iequals(it->first, name))
            it = headers.erase(it);
        else
            ++it;
    }
    headers.emplace_back(std::move(name), std::move(value));
}

// Appends without removing, for headers that may repeat, such as Vary.
void Response::add_header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

// First case-insensitive match, or an empty string when absent.
std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (detail::iequals(key, name)) return value;
    return {};
}

Response Response::json(const nlohmann::json& value, int status) {
    Response response;
    response.status = status;
    response.body = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    response.body += '\n';
    response.headers.emplace_back("Content-Type", "application/json");
    return response;
}

Response Response::text(std::string body, std::string content_type, int status) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.emplace_back("Content-Type", std::move(content_type));
    return response;
}

Response Response::html(std::string body, int status) {
    return text(std::move(body), "text/html; charset=utf-8", status);
}

// Sets only `file` and headers; the body stays empty and the status keeps Response's default. The
// type comes from the options or is guessed from the extension. Content-Disposition is added only
// when a disposition is given, and the name defaults to the file's own name.
Response Response::send_file(const std::filesystem::path& path, const FileOptions& options) {
    Response response;
    response.file = path;
    response.headers.emplace_back("Content-Type",
                                  options.content_type.empty() ? content_type_for(path) : options.content_type);
    if (!options.disposition.empty()) {
        std::string name = options.download_name.empty() ? path.filename().string() : options.download_name;
        response.headers.emplace_back("Content-Disposition", content_disposition(options.disposition, name));
    }
    return response;
}

Response Response::not_found() { return error_page(404); }

// The reason comes from the table, else `reason_phrase`, which gives "Unknown" for unlisted codes.
// The description is `detail` if non-empty, else the table text, else the reason. Example:
// `error_page(409)` shows "Conflict" as both heading and paragraph. Only the description is
// HTML-escaped.
Response Response::error_page(int status, std::string_view detail) {
    const ErrorText* known = find_error_text(status);
    std::string reason = known ? known->reason : detail::reason_phrase(status);
    std::string description = !detail.empty() ? std::string(detail) : known ? known->description : reason;
    std::string page = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status) + " " + reason +
                       "</title>\n<h1>" + reason + "</h1>\n<p>" + html_escape(description) + "</p>\n";
    return html(std::move(page), status);
}

// Looks up the lowercased final extension. "a.tar.gz" gives application/gzip and "X.PNG" gives
// image/png. No extension, or an unlisted one, gives application/octet-stream.
std::string content_type_for(const std::filesystem::path& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".xml", "application/xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml; charset=utf-8"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".avif", "image/avif"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".eot", "application/vnd.ms-fontobject"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".gz", "application/gzip"},
        {".tar", "application/x-tar"},
        {".rar", "application/vnd.rar"},
        {".7z", "application/x-7z-compressed"},
        {".doc", "application/msword"},
        {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {".xls", "application/vnd.ms-excel"},
        {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {".ppt", "application/vnd.ms-powerpoint"},
        {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".ogv", "video/ogg"},
        {".mov", "video/quicktime"},
        {".avi", "video/x-msvideo"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/x-wav"},
        {".ogg", "audio/ogg"},
        {".m4a", "audio/mp4"},
        {".wasm", "application/wasm"},
    };
    // The extension keeps its leading dot, matching the table keys.
    std::string extension = path.extension().string();
    // Folds ASCII letters only; any other byte is compared as is.
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [ext, type] : types)
        if (extension == ext) return type;
    return "application/octet-stream";
}

// A pure-ASCII name gets only a quoted filename. Otherwise it also gets an ASCII fallback and a
// percent-encoded UTF-8 form. Example: "résumé.pdf" gives `attachment; filename="resume.pdf";
// filename*=UTF-8''r%C3%A9sum%C3%A9.pdf` when the type is "attachment".
std::string content_disposition(std::string_view type, std::string_view filename) {
    bool ascii = true;
    for (unsigned char c : filename)
        if (c >= 0x80) ascii = false;
    std::string value(type);
    if (ascii) return value + "; filename=" + quote_header(filename);
    return value + "; filename=" + quote_header(ascii_fallback(filename)) +
           "; filename*=UTF-8''" + percent_encode(filename, "!#$&+^`|");
}

// Decodes %XX only when both digits are hex; otherwise the '%' is kept literally. A decoded %2B
// stays '+' because the plus rule runs only on undecoded characters. Example with plus_as_space:
// "a+b%2B" gives "a b+". The output may contain any byte, including NUL.
std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Requires two characters after '%'.
        if (c == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += (plus_as_space && c == '+') ? ' ' : c;
    }
    return out;
}

namespace detail {

// Lengths must match, and only ASCII A-Z are folded.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Strips only spaces and tabs, not CR or LF.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Keeps what precedes the first ';', trimmed and lowercased: "Application/JSON; charset=utf-8"
// gives "application/json". An empty header gives an empty string.
std::string mime_type_of(std::string_view content_type) {
    std::string type(trim(content_type.substr(0, content_type.find(';'))));
    for (auto& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return type;
}

// Walks the parameters after the first ';'. Quoted values honour backslash escapes of " and \, and
// a ';' inside quotes does not end the value. Unquoted values run to the next ';' and are trimmed.
// Names compare case-insensitively and the first match wins. Example: `multipart/form-data;
// boundary="a;b"` with name "boundary" gives a;b. Returns an empty string when not found.
std::string header_parameter(std::string_view value, std::string_view name) {
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = trim(value.substr(pos + 1));
        std::size_t eq = rest.find('=');
        std::size_t semi = rest.find(';');
        // An item with no '=' before the next ';' is skipped by the else branch.
        if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
            std::string_view key = trim(rest.substr(0, eq));
            std::string_view raw = rest.substr(eq + 1);
            std::string result;
            std::size_t consumed = 0;
            if (!raw.empty() && raw.front() == '"') {
                std::size_t i = 1;
                for (; i < raw.size() && raw[i] != '"'; ++i) {
                    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) ++i;
                    result += raw[i];
                }
                // Counts the closing quote; an unterminated quote consumes the rest of the text.
                consumed = i + 1;
            } else {
                std::size_t end = raw.find(';');
                result = std::string(trim(raw.substr(0, end)));
                consumed = end == std::string_view::npos ? raw.size() : end;
            }
            if (iequals(key, name)) return result;
            // Turns the position in the trimmed view back into an index into `value`, just past
            // this value. The search for the next ';' starts there, so semicolons inside quotes
            // are not seen.
            std::size_t offset = static_cast<std::size_t>(rest.data() - value.data()) + eq + 1 + consumed;
            pos = offset >= value.size() ? std::string_view::npos : value.find(';', offset);
        } else {
            pos = semi == std::string_view::npos ? std::string_view::npos
                                                 : static_cast<std::size_t>(rest.data() - value.data()) + semi;
        }
    }
    return {};
}

std::string reason_phrase(int status) {
    // Table statuses are checked first, so reason phrases match the error pages.
    if (const ErrorText* known = find_error_text(status)) return known->reason;
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 409: return "Conflict";
        case 429: return "Too Many Requests";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "Unknown";
    }
}

// mkostemp replaces the six X's with a unique suffix and opens the file. O_CLOEXEC keeps the
// descriptor from leaking into exec'd children. An empty `dir` means the system temp directory.
// The caller receives the open descriptor and must close it; `path` is set only on success, and
// failure throws system_error carrying errno.
int make_temp_file(const std::filesystem::path& dir, std::string_view prefix, std::filesystem::path& path) {
    std::filesystem::path folder = dir.empty() ? std::filesystem::temp_directory_path() : dir;
    std::string pattern = (folder / (std::string(prefix) + "XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary file in " + folder.string());
    path = pattern;
    return fd;
}

// Loops until every byte is written, so partial writes continue where they stopped and EINTR
// retries. Any other error throws. A size of 0 writes nothing.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write failed");
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

}  // namespace detail

}  // namespace http
