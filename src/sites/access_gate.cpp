/*
 * Decides whether the signed-in operator may act on a teacher's site, and resolves the request's
 * path inside that site. open_site_path runs the whole chain. current_caller reads the operator
 * and their admin role. check_site_access picks the target teacher and refuses with 401 or 403.
 * SiteAccess::resolve then joins the path under the template folder. Access refusals therefore
 * always come before any bad-path answer.
 */
#include "sites/access_gate.hpp"

#include "app/app.hpp"
#include "auth/current_user.hpp"
#include "http/http.hpp"
#include "sites/paths.hpp"

namespace sites {

namespace {

// Builds a refusal. allowed keeps its false default, so the result tests false, and access and
// path stay empty.
GateResult refuse(int status, std::string message) {
    GateResult result;
    result.status = status;
    result.message = std::move(message);
    return result;
}

}  // namespace

std::optional<std::filesystem::path> SiteAccess::resolve(const std::filesystem::path& site_root,
                                                         std::string_view path) const {
    return safe_join_path(site_root, admin, operator_name, path, target_teacher);
}

GateResult check_site_access(const std::optional<Caller>& caller, const std::optional<std::string>& requested_teacher) {
    if (!caller || caller->username.empty()) return refuse(401, "未登录");
    // An absent key means the caller's own folder, but a present empty value stays empty and asks
    // for root mode. For non-admin "amy", nullopt gives target "amy", while "" is refused with 403
    // on the next line.
    std::string target = requested_teacher ? *requested_teacher : caller->username;
    if (target.empty() && !caller->admin) return refuse(403, "无权操作根目录");
    if (!target.empty() && target != caller->username && !caller->admin) return refuse(403, "无权操作其他教师目录");
    GateResult result;
    result.allowed = true;
    result.access = SiteAccess{caller->username, target, caller->admin};
    return result;
}

std::optional<Caller> current_caller(app::App& app, const http::Request& request) {
    auto teacher = auth::get_current_teacher(app, request);
    if (!teacher) return std::nullopt;
    return Caller{*teacher, auth::is_admin(app, request)};
}

std::optional<std::filesystem::path> safe_join_path(app::App& app, const http::Request& request,
                                                    std::string_view current_teacher, std::string_view subpath,
                                                    std::string_view target_teacher) {
    // The admin role is read from the request itself, independent of any Caller or earlier gate
    // result.
    bool admin = auth::is_admin(app, request);
    return safe_join_path(app.paths.template_folder, admin, current_teacher, subpath, target_teacher);
}

GateResult open_site_path(app::App& app, const http::Request& request,
                          const std::optional<std::string>& requested_teacher, std::string_view path,
                          int bad_path_status, std::string bad_path_message) {
    GateResult result = check_site_access(current_caller(app, request), requested_teacher);
    if (!result) return result;
    auto resolved = result.access.resolve(app.paths.template_folder, path);
    // A path that resolves outside the allowed area answers with the caller's chosen status and
    // message, by default 400.
    if (!resolved) return refuse(bad_path_status, std::move(bad_path_message));
    result.path = *resolved;
    return result;
}

}  // namespace sites
