// The gate in front of the file-manager routes: who is acting, on which teacher's site, and
// whether the paths of the request stay inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app {
class App;
}
namespace http {
class Request;
}

namespace sites {

// Who is calling: the signed-in operator and whether the account store makes them an admin.
struct Caller {
    std::string username;
    bool admin = false;
};

struct SiteAccess {
    std::string operator_name;
    std::string target_teacher;  // empty: root mode (administrators only)
    bool admin = false;

    bool root_mode() const { return target_teacher.empty(); }
    // safe_join_path(operator, path, target teacher) under `site_root`.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path& site_root, std::string_view path) const;
};

struct GateResult {
    bool allowed = false;
    int status = 200;     // refusal status
    std::string message;  // refusal message
    SiteAccess access;
    std::filesystem::path path;  // the resolved path, when one was asked for

    explicit operator bool() const { return allowed; }
};

// Steps 1-4 of the gate for a known caller. `requested_teacher` is the request's "teacher"
// value when the key is present (even empty), nullopt when absent.
GateResult check_site_access(const std::optional<Caller>& caller, const std::optional<std::string>& requested_teacher);

// The caller of this request (nullopt without a signed-in operator).
std::optional<Caller> current_caller(app::App& app, const http::Request& request);

// safe_join_path with root mode decided by the role of this request's operator (is_admin).
std::optional<std::filesystem::path> safe_join_path(app::App& app, const http::Request& request,
                                                    std::string_view current_teacher, std::string_view subpath,
                                                    std::string_view target_teacher = {});

// The whole gate: the caller of `request`, the target teacher, then `path` resolved inside the
// allowed area; a path that leaves it answers `bad_path_status` / `bad_path_message`.
GateResult open_site_path(app::App& app, const http::Request& request,
                          const std::optional<std::string>& requested_teacher, std::string_view path,
                          int bad_path_status = 400, std::string bad_path_message = "无效的路径");

}  // namespace sites
