// Read-out for outside assistants, authorised only by the teacher's data key: the raw records
// of one task, the same records wrapped in an analysis request, and the key's teacher.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai/prompt_templates.hpp"
#include "app/app.hpp"
#include "collect/handlers.hpp"
#include "collect/submission_rules.hpp"
#include "util/json_file.hpp"

namespace collect {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// The result of reading one task. With ok false, status and message form the reply. With ok true
// and no records, the task folder was missing or its name was refused.
struct TaskRecords {
    bool ok = false;
    int status = 200;
    std::string message;
    ojson records = ojson::array();
};

TaskRecords failed(int status, std::string message) { return TaskRecords{false, status, std::move(message), {}}; }

// Answers keep keys sorted; the stored order matters only for the text read-out.
nlohmann::json sorted(const ojson& value) {
    // Converts ordered JSON to plain JSON recursively, so object keys come out sorted. Null,
    // binary and discarded values all become null.
    switch (value.type()) {
        case ojson::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(it.value());
            return out;
        }
        case ojson::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : value) out.push_back(sorted(item));
            return out;
        }
        case ojson::value_t::string:
            return value.get<std::string>();
        case ojson::value_t::boolean:
            return value.get<bool>();
        case ojson::value_t::number_integer:
            return value.get<std::int64_t>();
        case ojson::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case ojson::value_t::number_float:
            return value.get<double>();
        default:
            return nullptr;
    }
}

// A task name is one folder directly in "data/", never "data/" itself or anything above it.
bool is_task_name(const std::string& task_name) {
    // An empty name is refused because the path would then stop at "data/" itself.
    return !task_name.empty() && is_safe_activity_id(task_name);
}

TaskRecords read_task_records(app::App& app, const std::string& user_key, const std::string& task_name) {
    auto account = app.accounts.find_teacher_by_user_key(user_key);
    if (!account) return failed(404, "无效的 user_key");
    // A missing or non-string username becomes empty, and safe_teacher_path then judges that.
    std::string username = account->contains("username") && (*account)["username"].is_string()
                               ? (*account)["username"].get<std::string>()
                               : std::string();
    auto teacher_folder = safe_teacher_path(app.paths.template_folder, username);
    if (!teacher_folder) return failed(500, "教师目录无效");

    TaskRecords result;
    result.ok = true;
    fs::path folder = *teacher_folder / "data" / task_name;
    std::error_code ec;
    // An invalid name or a missing folder answers success with no records, so the reply looks the
    // same as for a task with no submissions.
    if (!is_task_name(task_name) || !fs::is_directory(folder, ec)) return result;

    fs::directory_iterator it(folder, ec);
    // An error while opening or stepping through the folder throws, and both handlers turn it into
    // an error reply.
    if (ec) throw fs::filesystem_error("读取任务目录失败", folder, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("读取任务目录失败", folder, ec);
        std::string name = it->path().filename().string();
        // Only names ending in ".json" are read; for example, "a.json.bak" is skipped.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        ojson record;
        try {
            record = util::parse_json(util::read_file(it->path()));
        } catch (const std::exception& e) {
            app.log.line("⚠️ 读取提交文件 " + name + " 失败: " + e.what());
            // An unreadable or broken file is logged and skipped, so the rest of the task is still
            // read.
            continue;
        }
        if (!record.is_object()) continue;
        // Older records may lack the URL of their files.
        if (record.contains("_files") && record["_files"].is_array()) {
            for (auto& file : record["_files"]) {
                if (!file.is_object() || file.contains("url")) continue;
                std::string saved = file.contains("saved_name") && file["saved_name"].is_string()
                                        ? file["saved_name"].get<std::string>()
                                        : std::string();
                // The URL is built from the username and the saved name. A missing saved name
                // gives a URL ending in "/uploads/".
                file["url"] = "/templates/" + username + "/uploads/" + saved;
            }
        }
        result.records.push_back(std::move(record));
    }
    return result;
}

}  // namespace

http::Response task_data(app::App& app, http::Request& request) {
    try {
        TaskRecords result = read_task_records(app, request.params["user_key"], request.params["task_name"]);
        if (!result.ok) return refuse(result.status, result.message);
        return http::Response::json({{"success", true}, {"submissions", sorted(result.records)}});
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 获取任务数据失败: ") + e.what());
        return refuse(500, std::string("服务器错误: ") + e.what());
    }
}

http::Response task_data_text(app::App& app, http::Request& request) {
    TaskRecords result;
    try {
        result = read_task_records(app, request.params["user_key"], request.params["task_name"]);
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 获取任务数据失败: ") + e.what());
        // Any failure here becomes ok false, so the reply below is a 400 with a fixed message,
        // even for a server error.
        result = failed(500, e.what());
    }
    if (!result.ok) return refuse(400, "获取数据失败");
    try {
        std::string text = ai::DEFAULT_PROMPT_TEMPLATE;
        text += "\n\n以上是已提交的全部数据：\n";
        // The records keep their stored key order here, unlike the JSON route, which sorts them.
        text += util::format_json(result.records);
        text += "\n\n请按用户要求进行分析，生成一个分析报告网页。";
        return http::Response::text(std::move(text), "text/plain; charset=utf-8");
    } catch (const std::exception& e) {
        return refuse(500, e.what());
    }
}

http::Response deepseek_info(app::App& app, http::Request& request) {
    try {
        // The key is read from the query string, not from params as in the other two handlers.
        std::string user_key = request.query("user_key").value_or("");
        if (user_key.empty()) return refuse(400, "缺少 user_key");
        auto account = app.accounts.find_teacher_by_user_key(user_key);
        if (!account) return refuse(404, "无效的 user_key");
        // The username is passed through sorted, so a non-string value comes back converted as it
        // is, not as text.
        nlohmann::json teacher = account->contains("username") ? sorted((*account)["username"]) : nlohmann::json("");
        return http::Response::json(
            {{"success", true}, {"teacher", teacher}, {"prompt_template", ai::get_default_prompt_template()}});
    } catch (const std::exception& e) {
        return refuse(500, std::string("服务器错误: ") + e.what());
    }
}

}  // namespace collect
