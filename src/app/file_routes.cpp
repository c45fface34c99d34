// Public file routes: the front end, the published sites, uploads, data files and the
// attachments of shared templates. No sign-in; every path stays inside its folder.
#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app.hpp"
#include "app/file_paths.hpp"
#include "app/routes.hpp"
#include "http/http.hpp"
#include "util/text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

// Declared ahead so add_file_routes can come first; the definitions follow later in this anonymous
// namespace.
http::Response front_end(App& app, const std::string& filename);
http::Response site_file(App& app, const std::string& filename);
http::Response upload_file(App& app, const std::string& filename);
http::Response template_attachment(App& app, const std::string& filename);
http::Response data_file(App& app, const std::string& filename);
http::Response temp_question_image(App& app, const std::string& teacher_username, const std::string& filename);

}  // namespace

// Several patterns overlap; for example "/uploads/template_attachments/x" also matches
// "/uploads/<path>" and "/<path>". So each handler does its own path confinement and does not rely
// on the others.
void add_file_routes(http::Router& router, App& app) {
    router.get("/", [&app](http::Request&) {
        // "/" serves login.html from the resources folder, not the program folder; if it is
        // missing, the framework's 404 is returned.
        fs::path login = app.paths.resources / "statics" / "login.html";
        std::error_code error;
        if (!fs::is_regular_file(login, error)) return http::Response::not_found();
        return http::Response::send_file(login);
    });
    router.get("/<path:filename>",
               [&app](http::Request& request) { return front_end(app, request.params["filename"]); });
    router.get("/templates/<path:filename>",
               [&app](http::Request& request) { return site_file(app, request.params["filename"]); });
    router.get("/uploads/<path:filename>",
               [&app](http::Request& request) { return upload_file(app, request.params["filename"]); });
    router.get("/uploads/template_attachments/<path:filename>", [&app](http::Request& request) {
        return template_attachment(app, request.params["filename"]);
    });
    router.get("/data/<path:filename>",
               [&app](http::Request& request) { return data_file(app, request.params["filename"]); });
    router.get("/data/teacher_<teacher_username>/temp_question_images/<path:filename>",
               [&app](http::Request& request) {
                   return temp_question_image(app, request.params["teacher_username"], request.params["filename"]);
               });
}

namespace {

// Compared lowercased and without the dot, since front_end strips it; the attachment tables below
// include the dot.
constexpr std::array<std::string_view, 23> ALLOWED_STATIC_EXTENSIONS = {
    "html", "htm", "css", "js",  "png", "jpg", "jpeg", "gif", "svg", "ico", "txt", "pdf",
    "webp", "bmp", "woff2", "zip", "rar", "7z",  "tar",  "gz",  "bz2", "xz",  "zst"};

struct AttachmentType {
    std::string_view extension;
    std::string_view content_type;
};

// Looked up by exact match on the lowercase dotted extension; anything not listed falls back to
// application/octet-stream.
constexpr std::array<AttachmentType, 26> ATTACHMENT_CONTENT_TYPES = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".xhtml", "application/xhtml+xml"},
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".txt", "text/plain"},
    {".md", "text/markdown"},
    {".rtf", "application/rtf"},
    {".csv", "text/csv"},
    {".zip", "application/zip"},
    {".rar", "application/x-rar-compressed"},
    {".7z", "application/x-7z-compressed"},
    {".tar", "application/x-tar"},
    {".gz", "application/gzip"},
}};

// Documents show under the name the teacher gave them; images under their stored name.
constexpr std::array<std::string_view, 7> PREVIEW_WITH_DOWNLOAD_NAME = {".html", ".htm", ".xhtml", ".pdf",
                                                                        ".txt",  ".md",  ".csv"};
// Images are shown inline under their stored name rather than the teacher's name; see
// template_attachment.
constexpr std::array<std::string_view, 7> PREVIEW_IMAGES = {".png",  ".jpg", ".jpeg", ".gif",
                                                            ".bmp", ".webp", ".svg"};

// Builds a JSON body {"success": false, "message": ...} with the given status, unlike the
// framework's plain 404.
http::Response refuse(int status, std::string_view message) {
    return http::Response::json({{"success", false}, {"message", message}}, status);
}

http::Response access_denied() { return refuse(403, "访问被拒绝"); }

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The error_code overload reports any filesystem failure as false instead of throwing.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The common rule of the plain file routes: inside the folder and a regular file, else the
// framework's 404.
http::Response serve_from(const fs::path& folder, std::string_view relative) {
    // A path that escapes the folder and a missing or non-regular file both get the same 404, so
    // the reply does not tell them apart.
    auto file = resolve_within(folder, relative);
    if (!file || !is_file(*file)) return http::Response::not_found();
    return http::Response::send_file(*file);
}

// Text checks run before resolution. Any "..", a leading dot, or a dot after a slash gives 403, so
// "x/.env" is refused. The text after the last dot must then be in the allowlist: "app.JS" passes
// as "js", "README" gets 403, and "a.b/c" is checked as "b/c" and refused.
http::Response front_end(App& app, const std::string& filename) {
    if (filename.find("..") != std::string::npos || filename.starts_with(".") ||
        filename.find("/.") != std::string::npos) {
        return access_denied();
    }
    auto dot = filename.rfind('.');
    if (dot == std::string::npos) return access_denied();
    if (!contains(ALLOWED_STATIC_EXTENSIONS, util::to_lower_ascii(filename.substr(dot + 1)))) {
        return access_denied();
    }
    auto file = resolve_within(app.paths.resources / "statics", filename);
    std::error_code error;
    // A missing file gets the JSON 404 with a message. An existing non-file, such as a directory,
    // gets the framework's 404.
    if (!file || !fs::exists(*file, error)) return refuse(404, "文件不存在");
    if (!is_file(*file)) return http::Response::not_found();
    return http::Response::send_file(*file);
}

// Any component starting with "." is refused, so "teach/.git/config" gives 403.
http::Response site_file(App& app, const std::string& filename) {
    auto segments = path_segments(filename);
    for (const auto& segment : segments) {
        if (segment.starts_with(".")) return access_denied();
    }
    // A teacher's private-student list (with password hashes) is never published.
    if (segments.size() == 2 && util::equals_ci(segments[1], "student.json")) return access_denied();
    // The student list rule needs exactly two segments, ignoring case: "t1/Student.JSON" is
    // refused, while "t1/quiz/student.json" goes on to serve_from.
    return serve_from(app.paths.template_folder, filename);
}

http::Response upload_file(App& app, const std::string& filename) {
    return serve_from(app.paths.upload_folder, filename);
}

// Matches "accounts.json", "teachers.json" and names such as "accounts.json.bak", ignoring case.
bool is_account_store_name(std::string_view name) {
    return util::equals_ci(name, "accounts.json") || util::equals_ci(name, "teachers.json") ||
           util::starts_with_ci(name, "accounts.json.");
}

http::Response data_file(App& app, const std::string& filename) {
    auto segments = path_segments(filename);
    // This text check covers only names at the top of the data folder; "sub/accounts.json" passes
    // it.
    if (segments.size() == 1 && is_account_store_name(segments[0])) return access_denied();
    auto file = resolve_within(app.paths.data_folder, filename);
    if (!file || !is_file(*file)) return http::Response::not_found();
    // Another spelling (a link, say) of the account store is refused as well.
    std::error_code error;
    fs::path data_root = fs::weakly_canonical(app.paths.data_folder, error);
    // The resolved file's parent is compared with the resolved data folder, so a name that
    // resolves to the top-level account store is refused however it was spelled. If the data
    // folder cannot be resolved, this second check is skipped and the file is sent.
    if (!error && file->parent_path() == data_root && is_account_store_name(file->filename().string())) {
        return access_denied();
    }
    return http::Response::send_file(*file);
}

// Every failure, including an unsafe path or a thrown error, is logged with its reason and
// answered with the same JSON 404.
http::Response temp_question_image(App& app, const std::string& teacher_username, const std::string& filename) {
    auto fail = [&app](const std::string& reason) {
        app.log.line("❌ 提供教师临时图片失败: " + reason);
        return refuse(404, "文件不存在");
    };
    try {
        std::string relative_folder = "teacher_" + teacher_username + "/temp_question_images";
        // The teacher part must be a single component; resolve_within alone would accept "a/b" and
        // build "teacher_a/b/temp_question_images".
        bool separator = teacher_username.find_first_of("/\\") != std::string::npos;
        auto folder = resolve_within(app.paths.data_folder, relative_folder);
        if (separator || !folder) return fail("教师目录不在数据目录内: " + teacher_username);
        // Creates the teacher's image folder when absent; a failure throws filesystem_error, which
        // the catch below turns into the 404.
        fs::create_directories(*folder);
        auto file = resolve_within(*folder, filename);
        if (!file) return fail("路径不在目录内: " + filename);
        if (!is_file(*file)) return fail("文件不存在: " + filename);
        return http::Response::send_file(*file);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

// Returns an empty string when the name has no components, as with "" or "/".
std::string last_component(const std::string& filename) {
    auto segments = path_segments(filename);
    return segments.empty() ? std::string() : segments.back();
}

// Keeps the dot and lowercases: "Report.PDF" gives ".pdf". "a.b/readme" gives "", because only the
// last component is searched.
std::string lower_extension(const std::string& filename) {
    std::string last = last_component(filename);
    auto dot = last.rfind('.');
    if (dot == std::string::npos) return {};
    return util::to_lower_ascii(last.substr(dot));
}

std::string attachment_content_type(const std::string& extension) {
    for (const auto& type : ATTACHMENT_CONTENT_TYPES) {
        if (type.extension == extension) return std::string(type.content_type);
    }
    return "application/octet-stream";
}

// The name the teacher uploaded the attachment under, from the shared template lists.
std::string attachment_download_name(App& app, const std::string& filename) {
    // Scans the three lists in this order and returns the first entry whose
    // attachment.unique_filename equals the requested name. If that entry has no string
    // "filename", or nothing matches, the stored name itself is returned.
    auto shared = app.shared_data.get_shared_data();
    for (const char* list : {"promptTemplates", "interactiveTemplates", "assignmentTemplates"}) {
        if (!shared.contains(list) || !shared[list].is_array()) continue;
        for (const auto& entry : shared[list]) {
            if (!entry.is_object() || !entry.contains("attachment")) continue;
            const auto& attachment = entry["attachment"];
            if (!attachment.is_object()) continue;
            auto unique = attachment.find("unique_filename");
            if (unique == attachment.end() || !unique->is_string() || unique->get<std::string>() != filename) {
                continue;
            }
            auto shown = attachment.find("filename");
            if (shown != attachment.end() && shown->is_string()) return shown->get<std::string>();
            return filename;
        }
    }
    return filename;
}

// The existence check comes first, so a missing file gets the plain JSON 404. A non-file or a
// later error is logged and gets a different message.
http::Response template_attachment(App& app, const std::string& filename) {
    auto file = resolve_within(app.paths.template_attachment_folder, filename);
    std::error_code error;
    if (!file || !fs::exists(*file, error)) return refuse(404, "文件不存在");
    try {
        if (!is_file(*file)) throw std::runtime_error("不是文件: " + filename);
        std::string extension = lower_extension(filename);
        http::FileOptions options;
        options.content_type = attachment_content_type(extension);
        std::string download_name = attachment_download_name(app, filename);
        // Three cases by lowercase extension. Documents such as "a.PDF" are shown inline under the
        // teacher's name. Images are shown inline under the stored name. Everything else,
        // including ".docx" or no extension, is sent as a download under the teacher's name.
        if (contains(PREVIEW_WITH_DOWNLOAD_NAME, extension)) {
            options.disposition = "inline";
            options.download_name = download_name;
        } else if (contains(PREVIEW_IMAGES, extension)) {
            options.disposition = "inline";
            options.download_name = last_component(filename);
        } else {
            options.disposition = "attachment";
            options.download_name = download_name;
        }
        // send_file writes Content-Disposition in the RFC 6266 form for non-ASCII names.
        return http::Response::send_file(*file, options);
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 提供模板附件失败: ") + e.what());
        return refuse(404, "文件不存在或无法访问");
    }
}

}  // namespace

}  // namespace app
