// Framework internals shared by the server and the plain (Beast-free) parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace http::detail {

// The bytes of a file answer still to be sent: [offset, offset + length) of `fd`.
struct FilePlan {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// Settles a file answer against the request: opens the file (404 page when it cannot),
// adds ETag/Last-Modified, answers 304, 206 or 416 as the request asks. On return,
// `response.file` is set only when `plan.fd` holds the file to stream.
FilePlan prepare_file(const Request& request, Response& response);

bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view text);
// "text/html; charset=utf-8" -> "text/html" (lower case).
std::string mime_type_of(std::string_view content_type);
// A parameter of a header value such as `boundary` in a Content-Type; unquoted.
std::string header_parameter(std::string_view value, std::string_view name);
std::string reason_phrase(int status);

// Parses a multipart body from `file` (when set) or `memory`. File parts go to temporary
// files in `temp_dir`; on failure every file already made is removed again.
Multipart parse_multipart(std::string_view content_type, const std::string& memory,
                          const std::filesystem::path* file, const std::filesystem::path& temp_dir);

// A new empty temporary file in `dir` (the system's temporary folder when empty); returns
// an open descriptor and its path. Throws std::system_error.
int make_temp_file(const std::filesystem::path& dir, std::string_view prefix, std::filesystem::path& path);
// Writes all of `data`; throws std::system_error.
void write_all(int fd, const char* data, std::size_t size);

}  // namespace http::detail
