// File answers: validators (ETag, Last-Modified), conditional requests and single byte ranges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "http/detail.hpp"
#include "http/http.hpp"

namespace http::detail {

namespace {

// gmtime_r gives UTC, and the "GMT" suffix is literal text in the format.
std::string http_date(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// timegm reads the fields as UTC. Text after the seconds, such as " GMT", is ignored because only
// a null end pointer counts as failure. An empty or unparsable value gives nullopt, which
// prepare_file treats as no condition.
std::optional<std::time_t> parse_http_date(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end) return std::nullopt;
    return timegm(&tm);
}

// Walks the comma-separated list. "*" matches anything, and a W/ prefix is dropped, so weak tags
// compare equal. Example: `W/"a-b-c", "x"` matches etag `"a-b-c"`.
bool etag_listed(std::string_view header, const std::string& etag) {
    while (!header.empty()) {
        std::size_t comma = header.find(',');
        std::string_view item = trim(header.substr(0, comma));
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        if (item == "*") return true;
        if (item.starts_with("W/")) item.remove_prefix(2);
        if (item == etag) return true;
    }
    return false;
}

// With `present` false, the Range header is ignored and the whole file is sent. With `present`
// true and `satisfiable` false, the answer becomes 416. `first` and `last` are inclusive.
struct ByteRange {
    bool present = false;   // a single range we understand
    bool satisfiable = true;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// At most 19 digits keeps the value below 10^19, which fits in uint64. Signs and spaces are
// rejected.
bool parse_number(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// "bytes=a-b", "bytes=a-", "bytes=-n". Several ranges or bad syntax: ignored (whole file).
ByteRange parse_range(std::string_view header, std::uint64_t size) {
    ByteRange range;
    header = trim(header);
    if (!header.starts_with("bytes=")) return range;
    std::string_view range_text = trim(header.substr(6));
    if (range_text.find(',') != std::string_view::npos) return range;
    std::size_t dash = range_text.find('-');
    if (dash == std::string_view::npos) return range;
    std::string_view a = trim(range_text.substr(0, dash));
    std::string_view b = trim(range_text.substr(dash + 1));
    std::uint64_t first = 0, last = 0;
    // Suffix form on a 1000-byte file: "-500" gives 500..999, and "-5000" gives the whole file,
    // 0..999. "-0", or any suffix on an empty file, is unsatisfiable.
    if (a.empty()) {
        if (!parse_number(b, last)) return range;
        range.present = true;
        if (last == 0 || size == 0) {
            range.satisfiable = false;
            return range;
        }
        range.first = last >= size ? 0 : size - last;
        range.last = size - 1;
        return range;
    }
    if (!parse_number(a, first)) return range;
    // On a 1000-byte file, "200-" gives 200..999 and "900-5000" is clamped to 900..999. "1000-" is
    // unsatisfiable, and "5-2" is ignored as bad syntax.
    if (b.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!parse_number(b, last) || last < first) {
        return range;
    }
    range.present = true;
    if (first >= size) {
        range.satisfiable = false;
        return range;
    }
    range.first = first;
    range.last = std::min(last, size - 1);
    return range;
}

}  // namespace

FilePlan prepare_file(const Request& request, Response& response) {
    FilePlan plan;
    int fd = ::open(response.file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        if (fd >= 0) ::close(fd);
        response = Response::not_found();
        return plan;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
    char tag[96];
    // The tag combines mtime seconds, nanoseconds and size in hex, so a rewrite that changes any
    // of them changes the tag.
    std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<unsigned long long>(info.st_mtim.tv_nsec), static_cast<unsigned long long>(size));
    const std::string etag = tag;
    const std::string last_modified = http_date(info.st_mtim.tv_sec);
    response.set_header("ETag", etag);
    response.set_header("Last-Modified", last_modified);
    response.set_header("Accept-Ranges", "bytes");
    // A Cache-Control set by the handler is kept; the default no-cache makes browsers revalidate,
    // which the 304 path answers cheaply.
    if (response.header("Cache-Control").empty()) response.set_header("Cache-Control", "no-cache");

    bool not_modified = false;
    std::string if_none_match = request.header("If-None-Match");
    // When If-None-Match is present, If-Modified-Since is not consulted. Dates compare at whole
    // seconds.
    if (!if_none_match.empty()) {
        not_modified = etag_listed(if_none_match, etag);
    } else if (auto since = parse_http_date(request.header("If-Modified-Since"))) {
        not_modified = info.st_mtim.tv_sec <= *since;
    }
    // Only GET and HEAD get 304; other methods go on to the file answer.
    if (not_modified && (request.method == "GET" || request.method == "HEAD")) {
        ::close(fd);
        response.status = 304;
        response.file.reset();
        response.body.clear();
        return plan;
    }

    ByteRange range;
    std::string range_header = request.header("Range");
    // Ranges apply only to a 200 response, and If-Range must equal the ETag or Last-Modified text
    // exactly. Otherwise the whole file is sent.
    if (!range_header.empty() && response.status == 200) {
        std::string if_range = std::string(trim(request.header("If-Range")));
        bool range_allowed = if_range.empty() || if_range == etag || if_range == last_modified;
        if (range_allowed) range = parse_range(range_header, size);
    }
    if (range.present && !range.satisfiable) {
        ::close(fd);
        Response refusal = Response::error_page(416);
        // The validators set above are copied onto the 416 page; set_header then replaces its
        // Content-Type.
        refusal.headers.insert(refusal.headers.end(), response.headers.begin(), response.headers.end());
        refusal.set_header("Content-Type", "text/html; charset=utf-8");
        refusal.set_header("Content-Range", "bytes */" + std::to_string(size));
        response = std::move(refusal);
        return plan;
    }
    // The descriptor is not closed here; it leaves through the plan to be streamed.
    plan.fd = fd;
    if (range.present) {
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                                 "/" + std::to_string(size));
        plan.offset = range.first;
        // Bounds are inclusive, so 200..999 gives a length of 800.
        plan.length = range.last - range.first + 1;
    } else {
        plan.length = size;
    }
    return plan;
}

}  // namespace http::detail
