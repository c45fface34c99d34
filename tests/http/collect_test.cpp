// Submissions and their read-back, and the data-key read-out, over real sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/prompt_templates.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::Client;
using testing_support::HttpResult;
using testing_support::MultipartItem;
using testing_support::TestServer;

namespace {

// The data key given to the "keyed" account in SetUp; the data-key routes look the teacher up by
// it.
const std::string USER_KEY = "0123456789abcdef0123456789abcdef";

// Reads the whole file as bytes; a file that cannot be opened gives empty text.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates missing folders first, so hand-made records can be placed where the server has not
// written yet.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload keeps a missing folder from throwing; the caller gets an empty list.
    if (!fs::is_directory(folder, ec)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) out.push_back(entry.path());
    }
    return out;
}

// Keys come back in stored order because ordered_json keeps the order from the file.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// The body is sent untouched, so malformed JSON reaches the server as is.
HttpResult post_raw_json(Client& client, const std::string& body) {
    return client.request("POST", "/api/submit", body, {"Content-Type: application/json"});
}

class Collect : public ::testing::Test {
protected:
    void SetUp() override {
        // USER_KEY is the last argument, so "keyed" can be reached through the data-key routes.
        ASSERT_TRUE(server.app().accounts.create_teacher_account("keyed", "Password1", "有钥匙", "", "teacher", "", "", "",
                                                                 USER_KEY)
                        .success);
    }

    fs::path site(const std::string& teacher = "teach") { return server.home() / "templates" / teacher; }

    ordered_json record_file(const std::string& teacher, const std::string& activity, const std::string& name) {
        return ordered_json::parse(read(site(teacher) / "data" / activity / name));
    }

    // A non-200 answer is flagged, but its JSON is still returned, so the calling test goes on.
    json submissions(const std::string& query) {
        auto result = client.get("/api/submissions?" + query);
        EXPECT_EQ(result.status, 200) << result.body;
        return result.json();
    }

    // dump() keeps the JSON type visible: a string id comes back as "\"s1\"", a number as 5.
    std::vector<std::string> students_of(const json& answer) {
        std::vector<std::string> out;
        for (const auto& record : answer["submissions"]) out.push_back(record["student_id"].dump());
        return out;
    }

    // server is declared before client, so it is constructed first and client can be taken from
    // it.
    TestServer server;
    Client client = server.client();
};

TEST_F(Collect, JsonSubmissionIsStoredInItsActivityFolder) {
    // The page sends "task" rather than "activity_id", and puts "answer" ahead of the required
    // fields.
    auto result = post_raw_json(
        client, R"({"answer": "B", "teacher": "teach", "task": "quiz", "student_id": "s01", "score": 3})");
    ASSERT_EQ(result.status, 201) << result.body;
    auto answer = result.json();
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "提交成功");
    EXPECT_EQ(answer["file_count"], 0);
    std::string name = answer["filename"];
    EXPECT_TRUE(fs::is_directory(site() / "uploads"));

    ordered_json record = record_file("teach", "quiz", name);
    // The server fields come first in a fixed order, followed by the page's other keys in their
    // own order; "task" is stored as activity_id.
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"teacher", "activity_id", "student_id", "_server_timestamp",
                                                         "_files", "answer", "score"}));
    EXPECT_EQ(record["activity_id"], "quiz");
    EXPECT_EQ(record["_files"], ordered_json::array());
    EXPECT_FALSE(record.contains("task"));
    // T_student_8hex.json
    ASSERT_EQ(name.size(), std::string("20250321_143000_s01_1a2b3c4d.json").size()) << name;
    EXPECT_EQ(name.substr(15, 5), "_s01_");
    EXPECT_EQ(name.substr(name.size() - 5), ".json");
    std::string stamp = record["_server_timestamp"];
    // Year, month and day from the stored stamp must match the first eight digits of the file
    // name.
    EXPECT_EQ(stamp.substr(0, 4) + stamp.substr(5, 2) + stamp.substr(8, 2), name.substr(0, 8));
    EXPECT_EQ(stamp[10], 'T');
    // File format: 2-space indent, non-ASCII as is.
    post_raw_json(client, R"({"teacher": "teach", "activity_id": "quiz", "student_id": "s02", "名字": "张三"})");
    auto listed = submissions("teacher=teach&student_id=s02");
    std::string text = read(listed["submissions"][0]["_meta"]["path"].get<std::string>());
    // A newline, two spaces and the unescaped Chinese key show the file's indent and that
    // non-ASCII text is kept.
    EXPECT_NE(text.find("\n  \"名字\": \"张三\""), std::string::npos) << text;
}

TEST_F(Collect, SubmitRefusals) {
    struct Case {
        const char* name;
        std::string body;
        std::string content_type;
        int status;
        std::string message;
    };
    // The exact refusal texts the server must send for a missing field and for a bad id.
    const std::string missing = "缺少必要字段: teacher, activity_id/task, student_id";
    const std::string bad_id = "无效的 activity_id 或 student_id（不能包含 /、\\ 或 ..）";
    // Any non-JSON content type, an empty object and an array are all answered like broken JSON.
    // student_id 0 counts as missing, while a non-text teacher or activity gives 500.
    const Case cases[] = {
        {"no body", "", "application/json", 400, "无效的 JSON 数据"},
        {"invalid json", "{", "application/json", 400, "无效的 JSON 数据"},
        {"array", "[1]", "application/json", 400, "无效的 JSON 数据"},
        {"empty object", "{}", "application/json", 400, "无效的 JSON 数据"},
        {"other content type", R"({"teacher":"teach","task":"q","student_id":"1"})", "text/plain", 400,
         "无效的 JSON 数据"},
        {"no student", R"({"teacher":"teach","task":"q"})", "application/json", 400, missing},
        {"empty teacher", R"({"teacher":"","task":"q","student_id":"1"})", "application/json", 400, missing},
        {"student 0", R"({"teacher":"teach","task":"q","student_id":0})", "application/json", 400, missing},
        {"empty activity and task", R"({"teacher":"teach","activity_id":"","task":"","student_id":"1"})",
         "application/json", 400, missing},
        {"teacher with ..", R"({"teacher":"a..b","task":"q","student_id":"1"})", "application/json", 400,
         "无效的教师用户名"},
        {"teacher with slash", R"({"teacher":"teach/x","task":"q","student_id":"1"})", "application/json", 400,
         "无效的教师用户名"},
        {"teacher with backslash", R"({"teacher":"teach\\x","task":"q","student_id":"1"})", "application/json", 400,
         "无效的教师用户名"},
        {"teacher dot", R"({"teacher":".","task":"q","student_id":"1"})", "application/json", 400, "无效的教师用户名"},
        {"activity with slash", R"({"teacher":"teach","task":"a/b","student_id":"1"})", "application/json", 400,
         bad_id},
        {"activity ..", R"({"teacher":"teach","activity_id":"..","student_id":"1"})", "application/json", 400, bad_id},
        {"activity dot", R"({"teacher":"teach","activity_id":".","student_id":"1"})", "application/json", 400, bad_id},
        {"student with backslash", R"({"teacher":"teach","task":"q","student_id":"a\\b"})", "application/json", 400,
         bad_id},
        {"student with ..", R"({"teacher":"teach","task":"q","student_id":"x..y"})", "application/json", 400, bad_id},
        {"numeric teacher", R"({"teacher":5,"task":"q","student_id":"1"})", "application/json", 500,
         "服务器错误: teacher 必须是文本"},
        {"numeric activity", R"({"teacher":"teach","activity_id":7,"student_id":"1"})", "application/json", 500,
         "服务器错误: activity_id 必须是文本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets its own Content-Type, so the text/plain case reaches the server with a
        // valid JSON body.
        auto result = client.request("POST", "/api/submit", c.body, {"Content-Type: " + c.content_type});
        EXPECT_EQ(result.status, c.status);
        auto answer = result.json();
        EXPECT_EQ(answer["success"], false);
        EXPECT_EQ(answer["message"], c.message);
    }
    // A refused submission must not create any data folder, not even one named after a refused
    // teacher.
    EXPECT_FALSE(fs::exists(site() / "data"));
    EXPECT_FALSE(fs::exists(server.home() / "templates" / "data"));
}

TEST_F(Collect, NumericStudentIdIsNamedButNeverMatchesQueryText) {
    auto result = post_raw_json(client, R"({"teacher":"teach","task":"quiz","student_id":5})");
    ASSERT_EQ(result.status, 201) << result.body;
    std::string name = result.json()["filename"];
    // The number 5 still appears in the file name, between underscores.
    EXPECT_NE(name.find("_5_"), std::string::npos);
    EXPECT_EQ(record_file("teach", "quiz", name)["student_id"], 5);
    // The query value "5" is text and the stored id is the number 5, so the filter matches
    // nothing.
    EXPECT_EQ(submissions("teacher=teach&student_id=5")["total"], 0);
    EXPECT_EQ(submissions("teacher=teach")["total"], 1);
}

// No account exists for "newcomer", yet the submission is stored under a new folder.
TEST_F(Collect, UnknownTeacherGetsAFolder) {
    EXPECT_FALSE(fs::exists(site("newcomer")));
    auto result = post_raw_json(client, R"({"teacher":"newcomer","task":"quiz","student_id":"1"})");
    ASSERT_EQ(result.status, 201) << result.body;
    EXPECT_EQ(files_in(site("newcomer") / "data" / "quiz").size(), 1u);
}

TEST_F(Collect, PageKeysReplaceServerKeysInTheirPlaces) {
    // The page's "_files" comes first in the body, but it is stored where the server puts that
    // key.
    auto result = post_raw_json(
        client,
        R"({"_files": "mine", "teacher":"teach","task":"quiz","student_id":"s1","_server_timestamp":"2999-01-01T00:00:00","x":1})");
    ASSERT_EQ(result.status, 201);
    ordered_json record = record_file("teach", "quiz", result.json()["filename"]);
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"teacher", "activity_id", "student_id", "_server_timestamp",
                                                         "_files", "x"}));
    // A stamp sent by the page replaces the server's own, which lets the read-back order tests set
    // the order.
    EXPECT_EQ(record["_server_timestamp"], "2999-01-01T00:00:00");
    EXPECT_EQ(record["_files"], "mine");
}

TEST_F(Collect, MultipartWithFiles) {
    // Each item is a field name, its content, an optional file name and a content type. Items
    // without a file name are plain form fields.
    auto result = client.post_multipart(
        "/api/submit", {
                           {"teacher", "teach", std::nullopt, ""},
                           {"task", "essay", std::nullopt, ""},
                           {"ignored", "x", std::nullopt, ""},
                           {"data", R"({"student_id": "from-data", "teacher": "other", "note": "笔记", "task": "t2"})",
                            std::nullopt, ""},
                           {"files", "hello", std::string("Photo.JPG"), "image/jpeg"},
                           {"files", "", std::string(""), "application/octet-stream"},  // no file chosen
                           {"other", "skip me", std::string("skip.txt"), "text/plain"},
                           {"files", std::string(1 << 20, 'z'), std::string("报告.final.PDF"), "application/pdf"},
                       });
    ASSERT_EQ(result.status, 201) << result.body;
    auto answer = result.json();
    // The empty file part and the one under the field "other" are not counted; only two real
    // "files" parts are.
    EXPECT_EQ(answer["file_count"], 2);
    ordered_json record = record_file("teach", "essay", answer["filename"]);
    // The teacher and task form fields win over the same keys inside "data", and "task" is again
    // stored as activity_id.
    EXPECT_EQ(record["teacher"], "teach");        // the form field wins over "data"
    EXPECT_EQ(record["activity_id"], "essay");
    EXPECT_EQ(record["student_id"], "from-data");  // only in "data"
    EXPECT_EQ(record["note"], "笔记");
    // A plain form field other than the known ones is not copied into the record.
    EXPECT_FALSE(record.contains("ignored"));
    EXPECT_FALSE(record.contains("task"));
    ASSERT_EQ(record["_files"].size(), 2u);
    const auto& photo = record["_files"][0];
    EXPECT_EQ(keys_of(photo), (std::vector<std::string>{"original_name", "saved_name", "size", "url"}));
    EXPECT_EQ(photo["original_name"], "Photo.JPG");
    std::string saved = photo["saved_name"];
    // A saved name is a 15-character date and time, "_", eight hex digits and the extension
    // lowercased from ".JPG".
    EXPECT_EQ(saved.size(), std::string("20250321_143000_1a2b3c4d.jpg").size()) << saved;
    EXPECT_EQ(saved.substr(saved.size() - 4), ".jpg");
    EXPECT_EQ(photo["size"], 5);
    EXPECT_EQ(photo["url"], "/templates/teach/uploads/" + saved);
    EXPECT_EQ(read(site() / "uploads" / saved), "hello");
    const auto& report = record["_files"][1];
    EXPECT_EQ(report["original_name"], "报告.final.PDF");
    EXPECT_EQ(report["size"], 1 << 20);
    // The two uploads get different saved names, even when they are saved in the same second.
    EXPECT_NE(report["saved_name"], photo["saved_name"]);
    EXPECT_EQ(files_in(site() / "uploads").size(), 2u);  // no temporary files left behind
}

TEST_F(Collect, MultipartRefusals) {
    struct Case {
        const char* name;
        std::vector<MultipartItem> items;
        std::string message;
    };
    // A refused file anywhere in the list refuses the whole submission, including fine.txt sent
    // before it. A form with only plain fields gets the broken-JSON message.
    const Case cases[] = {
        {"refused file type",
         {{"teacher", "teach", std::nullopt, ""},
          {"task", "q", std::nullopt, ""},
          {"student_id", "1", std::nullopt, ""},
          {"files", "ok", std::string("fine.txt"), "text/plain"},
          {"files", "MZ", std::string("a.exe"), "application/octet-stream"}},
         "文件类型不允许: a.exe"},
        {"name without a dot",
         {{"teacher", "teach", std::nullopt, ""},
          {"task", "q", std::nullopt, ""},
          {"student_id", "1", std::nullopt, ""},
          {"files", "x", std::string("README"), "text/plain"}},
         "文件类型不允许: README"},
        {"fields only",
         {{"teacher", "teach", std::nullopt, ""}, {"task", "q", std::nullopt, ""}, {"student_id", "1", std::nullopt, ""}},
         "无效的 JSON 数据"},
        {"data not an object",
         {{"teacher", "teach", std::nullopt, ""},
          {"data", "[1,2]", std::nullopt, ""},
          {"files", "x", std::string("a.txt"), "text/plain"}},
         "data 字段 JSON 解析失败"},
        {"data invalid",
         {{"teacher", "teach", std::nullopt, ""},
          {"data", "{nope", std::nullopt, ""},
          {"files", "x", std::string("a.txt"), "text/plain"}},
         "data 字段 JSON 解析失败"},
        {"missing student",
         {{"teacher", "teach", std::nullopt, ""},
          {"task", "q", std::nullopt, ""},
          {"files", "x", std::string("a.txt"), "text/plain"}},
         "缺少必要字段: teacher, activity_id/task, student_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = client.post_multipart("/api/submit", c.items);
        EXPECT_EQ(result.status, 400) << result.body;
        EXPECT_EQ(result.json()["message"], c.message);
    }
    // After all six refusals, nothing is left in the uploads folder and no activity folder exists.
    EXPECT_TRUE(files_in(site() / "uploads").empty());
    EXPECT_FALSE(fs::exists(site() / "data" / "q"));
}

TEST_F(Collect, MultipartActivityFromData) {
    // There is no task form field and data's activity_id is empty, so data's "task" names the
    // activity.
    auto result = client.post_multipart("/api/submit", {{"teacher", "teach", std::nullopt, ""},
                                                        {"student_id", "7", std::nullopt, ""},
                                                        {"data", R"({"activity_id": "", "task": "fromtask"})",
                                                         std::nullopt, ""},
                                                        {"files", "", std::string(""), ""}});
    ASSERT_EQ(result.status, 201) << result.body;
    EXPECT_EQ(result.json()["file_count"], 0);
    EXPECT_EQ(files_in(site() / "data" / "fromtask").size(), 1u);
}

TEST_F(Collect, ReadBackOrdersFiltersAndPages) {
    // Stamps sent by the page decide the order; a record without one comes last.
    const char* stamps[] = {"2025-01-02T00:00:00", "2025-01-03T00:00:00", "2025-01-01T00:00:00"};
    for (int i = 0; i < 3; ++i) {
        ordered_json body = {{"teacher", "teach"}, {"task", "quiz"}, {"student_id", "s" + std::to_string(i)},
                             {"_server_timestamp", stamps[i]}};
        ASSERT_EQ(post_raw_json(client, body.dump()).status, 201);
    }
    ASSERT_EQ(post_raw_json(client, R"({"teacher":"teach","task":"poll","student_id":"s9"})").status, 201);
    // Of the hand-made files, nostamp.json and foreign.json count. The array, the broken file, the
    // .txt, the file directly in data and the file one folder deeper are all skipped.
    write(site() / "data" / "poll" / "nostamp.json", R"({"activity_id":"poll","student_id":"s8"})");
    write(site() / "data" / "poll" / "array.json", "[1]");
    write(site() / "data" / "poll" / "broken.json", "{");
    write(site() / "data" / "poll" / "notes.txt", R"({"student_id":"txt"})");
    write(site() / "data" / "stray.json", R"({"student_id":"stray"})");
    write(site() / "data" / "poll" / "deeper" / "x.json", R"({"student_id":"deep"})");
    write(site() / "data" / "quiz" / "foreign.json", R"({"activity_id":"other","student_id":"f"})");

    auto all = submissions("teacher=teach");
    EXPECT_EQ(all["success"], true);
    // Six records: s9, s0, s1, s2, nostamp's s8 and foreign's f. The paging defaults are offset 0
    // and limit 100.
    EXPECT_EQ(all["total"], 6);
    EXPECT_EQ(all["offset"], 0);
    EXPECT_EQ(all["limit"], 100);
    auto order = students_of(all);
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[0], "\"s9\"");  // stored now: the newest stamp
    EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.begin() + 4),
              (std::vector<std::string>{"\"s1\"", "\"s0\"", "\"s2\""}));
    // The two records without a stamp may come in either order, so only the set is compared.
    std::set<std::string> last(order.begin() + 4, order.end());  // both without a stamp
    EXPECT_EQ(last, (std::set<std::string>{"\"s8\"", "\"f\""}));

    const auto& first = all["submissions"][0];
    EXPECT_TRUE(first["_meta"]["filename"].is_string());
    // _meta gives the file name and the full path of each record file.
    EXPECT_EQ(fs::path(first["_meta"]["path"].get<std::string>()).filename(), first["_meta"]["filename"].get<std::string>());
    EXPECT_TRUE(fs::exists(first["_meta"]["path"].get<std::string>()));

    // The activity filter also checks the record's own "activity_id".
    EXPECT_EQ(students_of(submissions("teacher=teach&activity_id=quiz")),
              (std::vector<std::string>{"\"s1\"", "\"s0\"", "\"s2\""}));
    // Both filters apply together.
    EXPECT_EQ(students_of(submissions("teacher=teach&activity_id=quiz&student_id=s0")),
              (std::vector<std::string>{"\"s0\""}));

    struct Page {
        const char* query;
        json offset;
        json limit;
        std::vector<std::string> students;
    };
    // Non-numeric, fractional or too-large limits give the defaults or the cap of 500, and spaces
    // around a number are ignored. A negative offset or limit counts from the end: offset -1
    // leaves only the last record, and limit -1 drops it.
    const Page pages[] = {
        {"&activity_id=quiz&limit=2", 0, 2, {"\"s1\"", "\"s0\""}},
        {"&activity_id=quiz&limit=2&offset=2", 2, 2, {"\"s2\""}},
        {"&activity_id=quiz&offset=10", 10, 100, {}},
        {"&activity_id=quiz&limit=abc&offset=x1", 0, 100, {"\"s1\"", "\"s0\"", "\"s2\""}},
        {"&activity_id=quiz&limit=1000", 0, 500, {"\"s1\"", "\"s0\"", "\"s2\""}},
        {"&activity_id=quiz&limit=1.5", 0, 100, {"\"s1\"", "\"s0\"", "\"s2\""}},
        {"&activity_id=quiz&limit=%201%20", 0, 1, {"\"s1\""}},
        {"&activity_id=quiz&offset=-1", -1, 100, {"\"s2\""}},
        {"&activity_id=quiz&limit=-1", 0, -1, {"\"s1\"", "\"s0\""}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.query);
        auto answer = submissions(std::string("teacher=teach") + p.query);
        // The total always counts every match, whatever page is asked for.
        EXPECT_EQ(answer["total"], 3);
        EXPECT_EQ(answer["offset"], p.offset);
        EXPECT_EQ(answer["limit"], p.limit);
        EXPECT_EQ(students_of(answer), p.students);
    }
}

TEST_F(Collect, EqualStampsKeepTheOrderTheFilesAreRead) {
    // Equal stamps across and within activity folders: the answer follows directory order.
    for (const char* activity : {"a1", "a2", "a3"}) {
        for (int i = 0; i < 4; ++i) {
            ordered_json body = {{"teacher", "teach"}, {"task", activity}, {"student_id", "x"},
                                 {"_server_timestamp", "2025-05-05T05:05:05"}, {"n", std::string(activity) + std::to_string(i)}};
            ASSERT_EQ(post_raw_json(client, body.dump()).status, 201);
        }
    }
    ASSERT_EQ(post_raw_json(client, R"({"teacher":"teach","task":"a2","student_id":"y","_server_timestamp":"2025-06-01T00:00:00","n":"newest"})").status, 201);
    std::vector<std::string> expected = {"\"newest\""};
    // The expected order is the newest record, then the others in directory order, folders first,
    // then files; the server must keep that order for equal stamps.
    for (const auto& folder : fs::directory_iterator(site() / "data")) {
        for (const auto& file : fs::directory_iterator(folder.path())) {
            auto record = ordered_json::parse(read(file.path()));
            if (record["n"] != "newest") expected.push_back(record["n"].dump());
        }
    }
    auto numbers = [](const json& answer) {
        std::vector<std::string> out;
        for (const auto& record : answer["submissions"]) out.push_back(record["n"].dump());
        return out;
    };
    EXPECT_EQ(numbers(submissions("teacher=teach")), expected);
    // expected[0] is student y's record and is filtered out here, so x's record at offset 3 is
    // expected[4], and limit 4 runs to expected[7].
    EXPECT_EQ(numbers(submissions("teacher=teach&student_id=x&offset=3&limit=4")),
              std::vector<std::string>(expected.begin() + 4, expected.begin() + 8));
}

TEST_F(Collect, ReadBackEdgeCases) {
    struct Case {
        const char* query;
        int status;
        std::string message;  // empty: success with no records
    };
    // A missing teacher and an unsafe one are refused. Unknown teachers, unknown activities and
    // activity names with ".." or an encoded slash give an empty success.
    const Case cases[] = {
        {"", 400, "缺少必要参数: teacher"},
        {"teacher=", 400, "缺少必要参数: teacher"},
        {"teacher=a..b", 400, "无效的教师用户名"},
        {"teacher=teach%2Fx", 400, "无效的教师用户名"},
        {"teacher=teach", 200, ""},  // no data folder yet
        {"teacher=nobody", 200, ""},
        {"teacher=teach&activity_id=none", 200, ""},
        {"teacher=teach&activity_id=..", 200, ""},
        {"teacher=teach&activity_id=..%2F..", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto result = client.get(std::string("/api/submissions?") + c.query);
        EXPECT_EQ(result.status, c.status);
        auto answer = result.json();
        if (c.message.empty()) {
            // The whole answer is compared, so no extra keys may appear in an empty result.
            EXPECT_EQ(answer, json::parse(R"({"success":true,"total":0,"offset":0,"limit":100,"submissions":[]})"));
        } else {
            EXPECT_EQ(answer["success"], false);
            EXPECT_EQ(answer["message"], c.message);
        }
    }
    // Reading for an unknown teacher must not create that teacher's folder.
    EXPECT_FALSE(fs::exists(site("nobody")));
}

TEST_F(Collect, ReadBackFollowsTheDiskExactly) {
    ASSERT_EQ(post_raw_json(client, R"({"teacher":"teach","task":"quiz","student_id":"a"})").status, 201);
    fs::path folder = site() / "data" / "quiz";
    auto students = [&] {
        std::multiset<std::string> out;
        for (const auto& s : students_of(submissions("teacher=teach&activity_id=quiz"))) out.insert(s);
        return out;
    };
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\""}));

    // A file written by hand next to the server's one is picked up by the next read.
    write(folder / "hand.json", R"({"activity_id":"quiz","student_id":"b"})");
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\"", "\"b\""}));

    // Same size, rewritten in place.
    write(folder / "hand.json", R"({"activity_id":"quiz","student_id":"c"})");
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\"", "\"c\""}));

    // Same size and the old mtime put back.
    struct stat before {};
    ::stat((folder / "hand.json").c_str(), &before);
    write(folder / "hand.json", R"({"activity_id":"quiz","student_id":"d"})");
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, (folder / "hand.json").c_str(), times, 0);
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\"", "\"d\""}));

    // Later, when the cache trusts the file's stamps, a change still shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\"", "\"d\""}));
    write(folder / "hand.json", R"({"activity_id":"quiz","student_id":"e"})");
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\"", "\"e\""}));

    // A file that no longer parses drops out of the answer instead of causing an error.
    write(folder / "hand.json", "{broken");
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\""}));

    fs::remove(folder / "hand.json");
    EXPECT_EQ(students(), (std::multiset<std::string>{"\"a\""}));
    // Removing the whole activity folder leaves nothing to report, and the query still succeeds.
    fs::remove_all(folder);
    EXPECT_EQ(submissions("teacher=teach&activity_id=quiz")["total"], 0);
}

TEST_F(Collect, ConcurrentSubmissionsAreAllStoredUnderDistinctNames) {
    constexpr int COUNT = 50;
    std::vector<std::thread> threads;
    // One result slot per thread, sized in advance, so threads write without a lock.
    std::vector<HttpResult> results(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        threads.emplace_back([&, i] {
            Client own = server.client();
            // The same student in the same second: only the random part tells them apart.
            ordered_json body = {{"teacher", "teach"}, {"task", "rush"}, {"student_id", "same"}, {"n", i}};
            results[i] = own.request("POST", "/api/submit", body.dump(), {"Content-Type: application/json"});
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> names;
    for (const auto& result : results) {
        ASSERT_EQ(result.status, 201) << result.body;
        names.insert(result.json()["filename"].get<std::string>());
    }
    // Fifty distinct file names, fifty files and fifty distinct n values show that no submission
    // overwrote another.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(COUNT));
    EXPECT_EQ(files_in(site() / "data" / "rush").size(), static_cast<std::size_t>(COUNT));
    auto answer = submissions("teacher=teach&activity_id=rush");
    EXPECT_EQ(answer["total"], COUNT);
    std::set<int> numbers;
    for (const auto& record : answer["submissions"]) numbers.insert(record["n"].get<int>());
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(COUNT));
}

TEST_F(Collect, DataKeyRecords) {
    ASSERT_EQ(post_raw_json(client, R"({"teacher":"keyed","task":"quiz","student_id":"s1","名字":"李四"})").status,
              201);
    // The folder decides the activity here: old.json says "elsewhere" but is still returned. Its
    // three file entries test how URLs are filled in.
    write(site("keyed") / "data" / "quiz" / "old.json",
          R"({"activity_id":"elsewhere","student_id":"s0","_files":[{"saved_name":"x.txt","size":1},{"url":"/keep"},{}]})");
    write(site("keyed") / "data" / "quiz" / "broken.json", "{");
    write(site("keyed") / "data" / "quiz" / "list.json", "[]");
    write(site("keyed") / "data" / "stray.json", R"({"student_id":"stray"})");

    auto result = client.get("/api/data/" + USER_KEY + "/quiz/all");
    ASSERT_EQ(result.status, 200) << result.body;
    auto answer = result.json();
    EXPECT_EQ(answer["success"], true);
    // Only the posted record and old.json: broken.json, list.json and the stray file are skipped.
    ASSERT_EQ(answer["submissions"].size(), 2u);
    for (const auto& record : answer["submissions"]) {
        EXPECT_FALSE(record.contains("_meta"));
        if (record["student_id"] == "s0") {
            // A saved_name is turned into an uploads URL, an existing url is kept, and an empty
            // entry gets the bare uploads prefix.
            EXPECT_EQ(record["_files"][0]["url"], "/templates/keyed/uploads/x.txt");
            EXPECT_EQ(record["_files"][1]["url"], "/keep");
            EXPECT_EQ(record["_files"][2]["url"], "/templates/keyed/uploads/");
        }
    }
    // URLs are added only to the answer; the stored file is left as it was.
    EXPECT_EQ(read(site("keyed") / "data" / "quiz" / "old.json").find("url\":\"/templates"), std::string::npos)
        << "the file on disk is not changed";
    // An unreadable record file is reported in the server log with its name.
    EXPECT_NE(server.log_text().find("⚠️ 读取提交文件 broken.json 失败: "), std::string::npos);

    struct Case {
        std::string path;
        int status;
        json expected;
    };
    // An unknown activity, or one built from encoded ".." or backslashes, gives an empty list. An
    // unknown key gives 404.
    const Case cases[] = {
        {"/api/data/" + USER_KEY + "/none/all", 200, {{"success", true}, {"submissions", json::array()}}},
        {"/api/data/" + USER_KEY + "/%2E%2E/all", 200, {{"success", true}, {"submissions", json::array()}}},
        {"/api/data/" + USER_KEY + "/a%5C..%5Cb/all", 200, {{"success", true}, {"submissions", json::array()}}},
        {"/api/data/ffffffffffffffffffffffffffffffff/quiz/all", 404,
         {{"success", false}, {"message", "无效的 user_key"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = client.get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json(), c.expected);
    }
}

TEST_F(Collect, DataKeyText) {
    ASSERT_EQ(post_raw_json(client, R"({"teacher":"keyed","task":"quiz","student_id":"s1","名字":"李四"})").status,
              201);
    auto result = client.get("/api/data/" + USER_KEY + "/quiz/alldata");
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.header("content-type"), "text/plain; charset=utf-8");
    const std::string& prompt = ai::DEFAULT_PROMPT_TEMPLATE;
    // The body is the default prompt template, a fixed heading, the records as JSON, and a fixed
    // closing request.
    const std::string head = prompt + "\n\n以上是已提交的全部数据：\n";
    const std::string tail = "\n\n请按用户要求进行分析，生成一个分析报告网页。";
    // rfind with position 0 checks that the body starts with head.
    ASSERT_EQ(result.body.rfind(head, 0), 0u);
    // The size check comes first so the substr below cannot start before the beginning of the
    // body.
    ASSERT_GE(result.body.size(), head.size() + tail.size());
    EXPECT_EQ(result.body.substr(result.body.size() - tail.size()), tail);
    std::string data = result.body.substr(head.size(), result.body.size() - head.size() - tail.size());
    ordered_json records = ordered_json::parse(data);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(keys_of(records[0]).front(), "teacher") << "stored key order is kept";
    EXPECT_NE(data.find("\"名字\": \"李四\""), std::string::npos) << "indent 2, non-ASCII as is";
    // The array uses a 2-space indent, like the record files.
    EXPECT_EQ(data.substr(0, 4), "[\n  ");

    auto empty = client.get("/api/data/" + USER_KEY + "/none/alldata");
    // With no records, the array is written as "[]" between the same head and tail.
    EXPECT_EQ(empty.body, head + "[]" + tail);

    auto unknown = client.get("/api/data/ffffffffffffffffffffffffffffffff/quiz/alldata");
    // Unlike the records route, which answers an unknown key with 404, this one answers with 400
    // and a general failure message.
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json(), json::parse(R"({"success":false,"message":"获取数据失败"})"));
}

TEST_F(Collect, DeepseekInfo) {
    // The data key comes in the query string; the answer names the teacher and the default prompt
    // template.
    auto ok = client.get("/api/deepseek-info?user_key=" + USER_KEY);
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.json(), (json{{"success", true}, {"teacher", "keyed"}, {"prompt_template", ai::DEFAULT_PROMPT_TEMPLATE}}));
    auto missing = client.get("/api/deepseek-info");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.json()["message"], "缺少 user_key");
    auto unknown = client.get("/api/deepseek-info?user_key=nope");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.json()["message"], "无效的 user_key");
}

TEST_F(Collect, AnyoneMayCallFromAnotherOrigin) {
    // A preflight request from another origin must succeed and carry an allow-origin header.
    auto result = client.request("OPTIONS", "/api/submit", "",
                                 {"Origin: http://elsewhere.example", "Access-Control-Request-Method: POST"});
    EXPECT_LT(result.status, 300);
    EXPECT_FALSE(result.header("access-control-allow-origin").empty());
}

}  // namespace
