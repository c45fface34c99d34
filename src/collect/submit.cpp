// "/api/submit": one submission from a published page becomes one record file (and its
// uploads) in the teacher's site. The 201 answer comes only after everything is on disk.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "collect/handlers.hpp"
#include "collect/record_files.hpp"
#include "collect/submission_rules.hpp"
#include "sites/folder_meta.hpp"
#include "util/time_format.hpp"

namespace collect {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Our wording for ids that would leave their folder (the other refusals have fixed texts).
const char* const BAD_ID_MESSAGE = "无效的 activity_id 或 student_id（不能包含 /、\\ 或 ..）";

// Holds the three identifying values as raw JSON, so a number or other non-text value reaches the
// record unchanged. `files` points into the request's cached form, so a Submission must not
// outlive the request it was parsed from.
struct Submission {
    ojson teacher;      // null when missing
    ojson activity_id;  // null when missing
    ojson student_id;   // null when missing
    ojson page_data = ojson::object();
    std::vector<const http::FilePart*> files;
};

// A parsed submission, or the refusal that ends the request.
struct Parsed {
    // A set `submission` means success; otherwise `refusal` holds the text for the 400 answer.
    std::optional<Submission> submission;
    std::string refusal;
};

Parsed refused(std::string message) { return Parsed{std::nullopt, std::move(message)}; }

// These keys identify the submission, with "task" standing in for activity_id. They are kept out
// of page_data, so only the resolved values first enter the record under these names.
bool is_reserved(const std::string& key) {
    return key == "teacher" || key == "activity_id" || key == "task" || key == "student_id";
}

// Empty-like values (missing, "", 0, false, [], {}) count as not given.
bool given(const ojson& value) { return sites::is_truthy(value); }

// Returns the first key's value only when it is given; otherwise it returns the second key's value
// as is (even if empty), or null when absent. Example: {"activity_id": "", "task": "t1"} yields
// "t1", while {"activity_id": "a1"} yields "a1" without looking at "task".
ojson first_given(const ojson& object, const char* first, const char* second) {
    auto a = object.find(first);
    if (a != object.end() && given(*a)) return *a;
    auto b = object.find(second);
    return b != object.end() ? *b : ojson();
}

// Copies every non-reserved key, overwriting an earlier page_data entry of the same name.
void take_page_data(const ojson& object, Submission& submission) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!is_reserved(it.key())) submission.page_data[it.key()] = it.value();
    }
}

// A multipart body counts as a form with files when any part carries a file name attribute.
bool is_form_with_files(const http::Request& request) {
    // form() parses and caches the body, so a malformed or oversized multipart body throws
    // HttpError here, which submit rethrows. Only multipart with at least one file part goes to
    // parse_form. A multipart body without files falls to parse_json_body, which refuses it
    // because it is not JSON.
    return request.is_multipart() && !request.form().files.empty();
}

// The identifying values come from text fields first, then from the JSON object in the "data"
// field, whose other keys become page data. No other text fields are read.
Parsed parse_form(const http::Request& request) {
    const http::Multipart& form = request.form();
    auto field = [&](const char* name) {
        auto value = form.field(name);
        return value ? ojson(*value) : ojson();
    };
    Submission submission;
    submission.teacher = field("teacher");
    submission.activity_id = field("activity_id");
    // "task" is used only when activity_id is missing or empty-like.
    if (!given(submission.activity_id)) submission.activity_id = field("task");
    submission.student_id = field("student_id");

    auto data_text = form.field("data");
    if (data_text && !data_text->empty()) {
        // Parsing without exceptions yields a discarded value on bad JSON. That value is not an
        // object and so is refused, as is valid JSON that is not an object, such as an array.
        ojson data = ojson::parse(*data_text, nullptr, false);
        if (!data.is_object()) return refused("data 字段 JSON 解析失败");
        // Form fields win over the same keys inside "data".
        if (!given(submission.teacher) && data.contains("teacher")) submission.teacher = data["teacher"];
        // Inside "data", activity_id beats task under the same given() rule as the form fields.
        if (!given(submission.activity_id) && (data.contains("activity_id") || data.contains("task"))) {
            submission.activity_id = first_given(data, "activity_id", "task");
        }
        if (!given(submission.student_id) && data.contains("student_id")) submission.student_id = data["student_id"];
        take_page_data(data, submission);
    }

    // Only parts of field "files" with a non-empty name are kept; other file parts are skipped.
    // One disallowed name refuses the whole submission before anything is written.
    for (const auto& part : form.files) {
        if (part.field != "files" || part.filename.empty()) continue;
        if (!allowed_file(part.filename)) return refused("文件类型不允许: " + part.filename);
        // These are pointers into form.files, which stays in the request's cache while store runs.
        submission.files.push_back(&part);
    }
    return Parsed{std::move(submission), {}};
}

// The body must be a non-empty JSON object, and every non-reserved key becomes page data.
Parsed parse_json_body(const http::Request& request) {
    if (!request.is_json()) return refused("无效的 JSON 数据");
    ojson body = ojson::parse(request.body(), nullptr, false);
    if (!body.is_object() || body.empty()) return refused("无效的 JSON 数据");
    Submission submission;
    submission.teacher = body.contains("teacher") ? body["teacher"] : ojson();
    submission.activity_id = first_given(body, "activity_id", "task");
    submission.student_id = body.contains("student_id") ? body["student_id"] : ojson();
    take_page_data(body, submission);
    return Parsed{std::move(submission), {}};
}

// A non-text value throws; submit catches it, logs it and answers 500. The returned reference
// points into `value`.
const std::string& text_or_throw(const ojson& value, const char* key) {
    if (!value.is_string()) throw std::runtime_error(std::string(key) + " 必须是文本");
    return value.get_ref<const std::string&>();
}

// Checks run in this order: required fields, teacher folder, then the ids. Teacher and activity_id
// must be text, while student_id may be any value, turned into text by value_as_name_text for the
// safety check and file name.
http::Response store(app::App& app, Submission& submission) {
    if (!given(submission.teacher) || !given(submission.activity_id) || !given(submission.student_id)) {
        return refuse(400, "缺少必要字段: teacher, activity_id/task, student_id");
    }
    const std::string& teacher = text_or_throw(submission.teacher, "teacher");
    auto teacher_folder = safe_teacher_path(app.paths.template_folder, teacher);
    if (!teacher_folder) return refuse(400, "无效的教师用户名");
    const std::string& activity_id = text_or_throw(submission.activity_id, "activity_id");
    std::string student_text = value_as_name_text(submission.student_id);
    if (!is_safe_activity_id(activity_id) || !is_safe_student_id(student_text)) return refuse(400, BAD_ID_MESSAGE);

    // Records go to <teacher>/data/<activity_id>/, but uploads of all activities share
    // <teacher>/uploads/.
    fs::path record_folder = *teacher_folder / "data" / activity_id;
    fs::path upload_folder = *teacher_folder / "uploads";
    ensure_folder(record_folder);
    ensure_folder(upload_folder);

    // One stamp is used for the whole submission, so every upload and the record file start with
    // the same prefix of the form yyyymmdd_hhmmss.
    const std::string stamp = util::now_formatted("%Y%m%d_%H%M%S");
    ojson files = ojson::array();
    for (const http::FilePart* part : submission.files) {
        std::string saved = store_upload(upload_folder, stamp + "_", "." + *file_extension(part->filename), *part);
        ojson info = ojson::object();
        info["original_name"] = part->filename;
        info["saved_name"] = saved;
        // The size is read back from the saved file on disk.
        info["size"] = fs::file_size(upload_folder / saved);
        // The URL uses the teacher text exactly as submitted.
        info["url"] = "/templates/" + teacher + "/uploads/" + saved;
        files.push_back(std::move(info));
    }

    // The record is ordered JSON, so the file keeps this insertion order, with page keys that are
    // not already present appended after these.
    ojson record = ojson::object();
    record["teacher"] = submission.teacher;
    record["activity_id"] = submission.activity_id;
    record["student_id"] = submission.student_id;
    record["_server_timestamp"] = util::now_iso();
    record["_files"] = std::move(files);
    // The page's own keys, "_server_timestamp" and "_files" included, win in their places.
    for (auto it = submission.page_data.begin(); it != submission.page_data.end(); ++it) {
        record[it.key()] = it.value();
    }
    // The record file name starts with the stamp and the student text; the name write_new_record
    // returns goes back to the client.
    std::string filename = write_new_record(record_folder, stamp + "_" + student_text + "_", record);

    nlohmann::json answer = {{"success", true},
                             {"message", "提交成功"},
                             {"filename", filename},
                             {"file_count", submission.files.size()}};
    return http::Response::json(answer, 201);
}

}  // namespace

// The body kind picks the parser, a parse refusal becomes a 400 answer, and otherwise store writes
// and answers.
http::Response submit(app::App& app, http::Request& request) {
    try {
        Parsed parsed = is_form_with_files(request) ? parse_form(request) : parse_json_body(request);
        if (!parsed.submission) return refuse(400, parsed.refusal);
        return store(app, *parsed.submission);
    } catch (const http::HttpError&) {
        throw;  // the framework's own answer (a malformed or oversized multipart body)
    } catch (const std::exception& e) {
        // Any other failure, such as a file system error or a non-text id, is logged and answered
        // 500 with the exception text.
        app.log.line(std::string("❌ 保存提交失败: ") + e.what());
        return refuse(500, std::string("服务器错误: ") + e.what());
    }
}

}  // namespace collect
