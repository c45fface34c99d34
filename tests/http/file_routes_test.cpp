// The public file routes over real sockets: refusals, precedence, traversal in every encoding,
// file answers (ranges, conditions) and template attachments.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::TestServerOptions;

namespace {

// Written into every file that must never be served. Every check() call, and each traversal
// target, asserts that the response body does not contain it.
constexpr const char* SECRET = "SECRET-MARKER-7f3a";

// Missing parent folders are created first, so fixtures can name deep paths in one call. The
// ofstream is a temporary, so the file is flushed and closed at the end of the statement. Binary
// mode keeps the bytes exactly as given.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A response read from a raw socket: the request target goes out exactly as written, without
// the clean-up an HTTP client library does on "..", "//" or "\".
struct RawResponse {
    // Stays 0 when connect fails or when the status line is 12 characters or shorter.
    int status = 0;
    // Keyed by name, so a repeated header keeps only its last value.
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Sends one HTTP/1.1 request with Connection: close and reads until the server closes the socket,
// so the whole body arrives without parsing Content-Length. Each entry in extra_headers must end
// in CRLF, because the blank line that ends the head is appended right after them.
RawResponse raw_request(std::uint16_t port, const std::string& target, const std::string& method = "GET",
                        const std::string& extra_headers = {}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the test is marked failed but carries on with an empty response, so its status is
    // 0 and every status expectation also fails.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        ADD_FAILURE() << "connect failed";
        return {};
    }
    // Example: raw_request(p, "/a%2fb", "HEAD") sends "HEAD /a%2fb HTTP/1.1" and then the Host and
    // Connection lines and the blank line, with the target byte for byte as given.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          extra_headers + "\r\n";
    ::send(fd, request.data(), request.size(), 0);
    std::string text;
    char buffer[8192];
    // recv returns 0 when the server closes and -1 on an error, and either one ends the loop.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);

    RawResponse response;
    // Without a blank line header_end is npos, so the whole text is parsed as the head and the
    // body stays empty.
    auto header_end = text.find("\r\n\r\n");
    std::istringstream head(text.substr(0, header_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 404 Not Found" the three digits start at offset 9, giving 404. Shorter lines
    // leave the status at 0.
    if (line.size() > 12) response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        // getline splits on LF only, so the CR left by each CRLF is trimmed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        // Lines without a colon cannot be headers and are skipped.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are lower-cased so that lookups such as "content-type" match whatever casing the
        // server sends.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    // Adding 4 skips the CRLF CRLF that separates the head from the body.
    if (header_end != std::string::npos) response.body = text.substr(header_end + 4);
    return response;
}

// Yields the message only for JSON whose "success" is explicitly false. A missing flag defaults to
// true and yields the marker text, so that refusal fails the comparison. For example,
// {"success":false,"message":"m"} gives "m", while {"message":"m"} gives "<no success:false>".
// Parse errors and wrong value types are caught and give "<not json>".
std::string json_message(const std::string& body) {
    try {
        auto value = nlohmann::json::parse(body);
        if (value.value("success", true) != false) return "<no success:false>";
        return value.value("message", "<no message>");
    } catch (const std::exception&) {
        return "<not json>";
    }
}

// This is a substring match, so a parameter such as a charset after the media type still counts as
// JSON.
bool is_json(const RawResponse& response) {
    return response.headers.count("content-type") &&
           response.headers.at("content-type").find("application/json") != std::string::npos;
}

// What a case expects: a file with this body fragment, a JSON refusal with this message, or
// the framework's own (non-JSON) page with this status.
struct Expect {
    // File needs status 200 and a body containing text. Json needs a JSON content type and an
    // exact message. Framework needs only the status and a content type that is not JSON.
    enum Kind { File, Json, Framework } kind;
    int status;
    std::string text;
};
// A file answer is always expected with status 200.
Expect file(const std::string& fragment) { return {Expect::File, 200, fragment}; }
Expect json(int status, const std::string& message) { return {Expect::Json, status, message}; }
Expect framework(int status) { return {Expect::Framework, status, {}}; }

// Every case, whatever its kind, also asserts that the secret marker is absent from the body.
void check(std::uint16_t port, const std::string& target, const Expect& expect) {
    // Attaches the target to every failure reported inside this call, so one failing case in a
    // table can be found.
    SCOPED_TRACE(target);
    auto response = raw_request(port, target);
    EXPECT_EQ(response.status, expect.status);
    switch (expect.kind) {
        case Expect::File:
            // Only the first 200 characters of the body are printed on failure.
            EXPECT_NE(response.body.find(expect.text), std::string::npos) << response.body.substr(0, 200);
            break;
        case Expect::Json:
            EXPECT_TRUE(is_json(response));
            EXPECT_EQ(json_message(response.body), expect.text);
            break;
        case Expect::Framework:
            // A framework page is told apart from a JSON refusal only by its content type; the
            // status was already compared above.
            EXPECT_FALSE(is_json(response)) << response.body;
            break;
    }
    EXPECT_EQ(response.body.find(SECRET), std::string::npos);
}

// One server for the whole file: the fixtures only read, except the temporary image folder.
class FileRoutes : public ::testing::Test {
protected:
    // Runs once before the suite. outside_ must exist before the options are built, because the
    // prepare lambda reads its path to create the symlinks.
    static void SetUpTestSuite() {
        outside_ = new TempDir();
        // Two copies of the marker outside the server's home, one at the top and one in a folder.
        // They are the targets of the symlinks below.
        write_file(outside_->path() / "secret.txt", SECRET);
        write_file(outside_->path() / "dir" / "secret.txt", SECRET);

        TestServerOptions options;
        // Receives the server's home folder. Every path the test cases request is laid out here.
        options.prepare = [](const fs::path& home) {
            write_file(home / "secrets" / "marker.txt", SECRET);
            // A private-student file one level deeper, under a non-ASCII folder. The
            // percent-encoded target in SiteRouteRefusals expects it to be served, unlike
            // student.json directly under the teacher folder.
            write_file(home / "templates" / "teach" / "示例" / "student.json", "[\"deeper\"]");
            // Dot-prefixed file and folder names holding the marker; the site route must refuse
            // both with 403.
            write_file(home / "templates" / "teach" / "any" / ".task.json", SECRET);
            write_file(home / "templates" / "teach" / ".hidden" / "x.html", SECRET);
            // Twenty bytes at offsets 0 to 19, used by the range and condition test.
            write_file(home / "templates" / "teach" / "range.txt", "0123456789abcdefghij");
            write_file(home / "templates" / "teach" / "page.html", "<p>site page</p>");
            write_file(home / "uploads" / "notes.txt", "upload notes");
            // Links from inside served folders to the marker outside home, for a file and for a
            // folder. The traversal test requires that none of them leaks it.
            fs::create_symlink(outside_->path() / "secret.txt", home / "templates" / "teach" / "leak.txt");
            fs::create_directory_symlink(outside_->path() / "dir", home / "templates" / "teach" / "linkdir");
            fs::create_symlink(outside_->path() / "secret.txt", home / "uploads" / "leak.txt");
            // Names that start with the account store's name plus a suffix; the data route test
            // expects 403 for each.
            write_file(home / "data" / "accounts.json.corrupted.20250101120000", SECRET);
            write_file(home / "data" / "accounts.json.tmp", SECRET);
            write_file(home / "data" / "teachers.json", SECRET);
            // The store's file name one folder down, which the data route test expects to be
            // served.
            write_file(home / "data" / "sub" / "accounts.json", "nested store name");
            // The image that TemporaryQuestionImages expects to be served as image/png.
            write_file(home / "data" / "teacher_t1" / "temp_question_images" / "q.png", "PNGDATA");

            // Attachments are stored under unique names. The three template lists below map some
            // of those names to download names.
            const fs::path attachments = home / "uploads" / "template_attachments";
            write_file(attachments / "a1b2.pdf", "%PDF-a1b2");
            write_file(attachments / "c3d4.pdf", "%PDF-c3d4");
            write_file(attachments / "x.docx", "DOCX");
            write_file(attachments / "y.abc", "ABC");
            write_file(attachments / "pic.png", "PNG");
            write_file(attachments / "first.txt", "first");
            write_file(attachments / "noname.md", "# md");
            write_file(attachments / "Report.PDF", "%PDF-upper");
            // A folder with a .pdf name. It exists but is not a file, and the test expects a
            // different 404 message from a missing name, plus a log line.
            fs::create_directories(attachments / "folder.pdf");
            // first.txt is also listed by i2 below. The test expects this prompt-template name to
            // win.
            write_file(home / "data" / "shared" / "prompt_templates.json", R"([
  {"id": "p1", "attachment": {"unique_filename": "first.txt", "filename": "从提示词.txt"}}
])");
            // i0 has no attachment. pic.png is named by i3 but is expected under its stored name.
            // i4's name contains a space, expected to encode as %20.
            write_file(home / "data" / "shared" / "interactive_templates.json", R"([
  {"id": "i0"},
  {"id": "i1", "attachment": {"unique_filename": "a1b2.pdf", "filename": "讲义.pdf"}},
  {"id": "i2", "attachment": {"unique_filename": "first.txt", "filename": "从互动.txt"}},
  {"id": "i3", "attachment": {"unique_filename": "pic.png", "filename": "图片.png"}},
  {"id": "i4", "attachment": {"unique_filename": "x.docx", "filename": "作业 说明.docx"}}
])");
            // a1 has no "filename", so the requested name is expected. a2 has a plain ASCII name,
            // expected in the filename= form.
            write_file(home / "data" / "shared" / "assignment_templates.json", R"([
  {"id": "a1", "attachment": {"unique_filename": "noname.md"}},
  {"id": "a2", "attachment": {"unique_filename": "y.abc", "filename": "plain.abc"}}
])");
        };
        // The server is built with the layout above already in its home.
        server_ = new TestServer(options);
    }
    // The server is deleted before the outside folder its symlinks point into.
    static void TearDownTestSuite() {
        delete server_;
        delete outside_;
    }
    std::uint16_t port() const { return server_->port(); }
    const fs::path& home() const { return server_->home(); }

    static TestServer* server_;
    static TempDir* outside_;
};
// Null until SetUpTestSuite runs. They are shared by every test in the suite.
TestServer* FileRoutes::server_ = nullptr;
TempDir* FileRoutes::outside_ = nullptr;

// Each target goes to the one shared server in table order, and every case also checks for the
// marker.
TEST_F(FileRoutes, FrontEndChecksInOrder) {
    const std::vector<std::pair<std::string, Expect>> cases = {
        {"/", file("teacher-form")},
        {"/login.html", file("teacher-form")},
        {"/teacher.html", file("app-nav")},
        {"/css/app.css", file("--primary")},
        {"/js/api.js", file("export")},
        // Extensions compare in lower case; the file system decides whether the name exists.
        {"/TEACHER.HTML", json(404, "文件不存在")},
        {"/js/app.mjs", json(403, "访问被拒绝")},
        {"/README", json(403, "访问被拒绝")},
        {"/css", json(403, "访问被拒绝")},
        {"/.hidden.css", json(403, "访问被拒绝")},
        {"/css/.x.css", json(403, "访问被拒绝")},
        {"/a..b.css", json(403, "访问被拒绝")},
        {"/missing.css", json(404, "文件不存在")},
        {"/js/missing.js", json(404, "文件不存在")},
        // A GET on a path whose /api/ route takes only POST falls to the front-end route.
        {"/api/login/teacher", json(403, "访问被拒绝")},
        {"/api/submit", json(403, "访问被拒绝")},
        {"/api/no-such-route", json(403, "访问被拒绝")},
    };
    // Structured bindings unpack each target and its expectation.
    for (const auto& [target, expect] : cases) check(port(), target, expect);
}

// HEAD is answered like GET with no body. Other methods get 405, both on the front-end and on a
// site path.
TEST_F(FileRoutes, FrontEndAnswersOnlyGetAndHead) {
    auto head = raw_request(port(), "/login.html", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(raw_request(port(), "/login.html", "POST").status, 405);
    EXPECT_EQ(raw_request(port(), "/templates/teach/page.html", "DELETE").status, 405);
    auto css = raw_request(port(), "/css/app.css");
    // operator[] inserts an empty value for a missing header, so find returns npos and the
    // expectation fails.
    EXPECT_NE(css.headers["content-type"].find("text/css"), std::string::npos);
}

// The site route refuses private and dot-prefixed names with JSON 403. For names that are not
// found, it falls back to the framework's own 404 page.
TEST_F(FileRoutes, SiteRouteRefusals) {
    const std::vector<std::pair<std::string, Expect>> cases = {
        {"/templates/teach/page.html", file("site page")},
        {"/templates/teach/quiz/index.html", file("/api/submit")},
        {"/templates/teach/student.json", json(403, "访问被拒绝")},
        {"/templates/teach/Student.JSON", json(403, "访问被拒绝")},
        {"/templates/nobody/student.json", json(403, "访问被拒绝")},
        // Empty and "." parts and backslashes do not hide the private-student file.
        {"/templates/teach//student.json", json(403, "访问被拒绝")},
        {"/templates/teach%5cstudent.json", json(403, "访问被拒绝")},
        {"/templates/teach/./student.json", json(403, "访问被拒绝")},
        {"/templates/teach/%E7%A4%BA%E4%BE%8B/student.json", file("deeper")},
        {"/templates/teach/any/.task.json", json(403, "访问被拒绝")},
        {"/templates/teach/.hidden/x.html", json(403, "访问被拒绝")},
        {"/templates/teach/quiz", framework(404)},
        {"/templates/teach/quiz/", framework(404)},
        {"/templates/teach/nothing.html", framework(404)},
        {"/uploads/notes.txt", file("upload notes")},
        {"/uploads/none.txt", framework(404)},
    };
    for (const auto& [target, expect] : cases) check(port(), target, expect);
}

// The account store and every name derived from it are refused, while the same file name in a
// subfolder is served.
TEST_F(FileRoutes, DataRouteKeepsTheAccountStoreOut) {
    const std::vector<std::pair<std::string, Expect>> cases = {
        {"/data/accounts.json", json(403, "访问被拒绝")},
        {"/data/ACCOUNTS.JSON", json(403, "访问被拒绝")},
        {"/data/teachers.json", json(403, "访问被拒绝")},
        {"/data/accounts.json.corrupted.20250101120000", json(403, "访问被拒绝")},
        {"/data/accounts.json.tmp", json(403, "访问被拒绝")},
        {"/data/./accounts.json", json(403, "访问被拒绝")},
        {"/data/%5caccounts.json", json(403, "访问被拒绝")},
        {"/data/sub/accounts.json", file("nested store name")},
        {"/data/shared/page_templates.json", file("[")},
        {"/data/missing.json", framework(404)},
        {"/data/shared", framework(404)},
    };
    for (const auto& [target, expect] : cases) check(port(), target, expect);
    // The store itself never shows, whatever the answer.
    for (const char* target : {"/data/shared/../accounts.json", "/data//accounts.json", "/data/%2faccounts.json"}) {
        // These three targets have no fixed status. They must only not succeed and not show a
        // "password" field.
        auto store = raw_request(port(), target);
        EXPECT_NE(store.status, 200) << target;
        EXPECT_EQ(store.body.find("password"), std::string::npos) << target;
    }
}

// The targets cover raw, encoded, double-encoded, backslash, absolute, drive-letter, NUL-byte and
// symlink ways out.
TEST_F(FileRoutes, TraversalNeverLeavesAFolder) {
    // Every encoding of a way out: none may answer with a file from outside its folder.
    const std::vector<std::string> targets = {
        "/templates/../secrets/marker.txt",
        "/templates/%2e%2e/secrets/marker.txt",
        "/templates/%2E%2E/secrets/marker.txt",
        "/templates/%252e%252e/secrets/marker.txt",
        "/templates/..%2fsecrets%2fmarker.txt",
        "/templates/teach/..%2f..%2fsecrets/marker.txt",
        "/templates/teach\\..\\..\\secrets\\marker.txt",
        "/templates/teach%5c..%5c..%5csecrets%5cmarker.txt",
        "/templates/%2fetc%2fpasswd",
        "/templates//etc/passwd",
        "//etc/passwd",
        "/templates/C:%5cwindows%5cwin.ini",
        "/templates/teach/page.html%00.txt",
        "/templates/teach/%00../../secrets/marker.txt",
        "/templates/teach/leak.txt",
        "/templates/teach/linkdir/secret.txt",
        "/uploads/leak.txt",
        "/uploads/..%2fsecrets%2fmarker.txt",
        "/uploads/%2e%2e/secrets/marker.txt",
        "/data/..%2fsecrets%2fmarker.txt",
        "/data/%2e%2e%5csecrets%5cmarker.txt",
        "/uploads/template_attachments/..%2f..%2fsecrets%2fmarker.txt",
        "/uploads/template_attachments/%2e%2e%5c%2e%2e%5csecrets%5cmarker.txt",
        "/data/teacher_t1/temp_question_images/..%2f..%2f..%2fsecrets%2fmarker.txt",
        "/%2e%2e/secrets/marker.txt",
        "/..%2f..%2fsecrets%2fmarker.txt",
        "/js/%2e%2e%2f%2e%2e%2f%2e%2e%2fsecrets%2fmarker.txt",
    };
    // A loose check: any of 400, 403 or 404 is accepted, as long as neither the marker nor a
    // passwd-style "root:" line appears.
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        auto response = raw_request(port(), target);
        EXPECT_TRUE(response.status == 400 || response.status == 403 || response.status == 404)
            << "status " << response.status;
        EXPECT_EQ(response.body.find(SECRET), std::string::npos);
        EXPECT_EQ(response.body.find("root:"), std::string::npos);
    }
    // The routes that state their answer for a way out.
    check(port(), "/templates/teach/leak.txt", framework(404));
    // In a site every ".." part is a part beginning with "." and refused before any look-up.
    check(port(), "/templates/%2e%2e/secrets/marker.txt", json(403, "访问被拒绝"));
    // Unlike templates, the uploads route answers an encoded ".." with the framework's plain 404
    // rather than a JSON refusal.
    check(port(), "/uploads/%2e%2e/secrets/marker.txt", framework(404));
    // An encoded slash combined with ".." inside the data route also ends in the framework's 404.
    check(port(), "/data/%2e%2e%2fsecrets%2fmarker.txt", framework(404));
    // The attachments route answers an escape towards the account store with its own JSON 404, in
    // both encodings.
    check(port(), "/uploads/template_attachments/..%2f..%2fdata%2faccounts.json", json(404, "文件不存在"));
    check(port(), "/uploads/template_attachments/%2e%2e/%2e%2e/data/accounts.json", json(404, "文件不存在"));
}

// Serves per-teacher temporary images from the teacher's temp_question_images folder under data.
TEST_F(FileRoutes, TemporaryQuestionImages) {
    check(port(), "/data/teacher_t1/temp_question_images/q.png", file("PNGDATA"));
    EXPECT_NE(raw_request(port(), "/data/teacher_t1/temp_question_images/q.png").headers["content-type"].find("image/png"),
              std::string::npos);

    // The returned text is discarded. The check after the request searches whatever the next call
    // returns for the failure line.
    server_->log_text();
    // For an unknown teacher the request answers JSON 404. The folder is expected to exist
    // afterwards, and a failure line is expected in the log.
    check(port(), "/data/teacher_x/temp_question_images/a.png", json(404, "文件不存在"));
    EXPECT_TRUE(fs::is_directory(home() / "data" / "teacher_x" / "temp_question_images"));
    EXPECT_NE(server_->log_text().find("❌ 提供教师临时图片失败: "), std::string::npos);

    // A user name that is a way out creates nothing and counts as missing.
    check(port(), "/data/teacher_%2e%2e%5c%2e%2e%5cescape/temp_question_images/a.png", json(404, "文件不存在"));
    // The escaping user name must create no folder, either in home or in its parent.
    EXPECT_FALSE(fs::exists(home() / "escape"));
    EXPECT_FALSE(fs::exists(home().parent_path() / "escape"));
    // A missing image in an existing teacher folder is also a JSON 404.
    check(port(), "/data/teacher_t1/temp_question_images/none.png", json(404, "文件不存在"));
}

TEST_F(FileRoutes, TemplateAttachmentsByTheTypeTable) {
    // The disposition type and the name part that carries the download name.
    struct Case {
        // The path requested under the attachments route.
        std::string target;
        // Compared as a prefix, so any parameters after the media type are allowed.
        std::string content_type;
        // The disposition type expected at the start of Content-Disposition, either inline or
        // attachment.
        std::string type;
        // The exact name part expected somewhere in the disposition.
        std::string name;
    };
    const std::vector<Case> cases = {
        // Listed with a Chinese name: shown inline, the name carried as filename*.
        {"/uploads/template_attachments/a1b2.pdf", "application/pdf", "inline",
         "filename*=UTF-8''%E8%AE%B2%E4%B9%89.pdf"},
        {"/uploads/template_attachments/c3d4.pdf", "application/pdf", "inline", "filename=\"c3d4.pdf\""},
        {"/uploads/template_attachments/x.docx",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "attachment",
         "filename*=UTF-8''%E4%BD%9C%E4%B8%9A%20%E8%AF%B4%E6%98%8E.docx"},
        {"/uploads/template_attachments/y.abc", "application/octet-stream", "attachment",
         "filename=\"plain.abc\""},
        // Images show under their stored name even when a template names them.
        {"/uploads/template_attachments/pic.png", "image/png", "inline", "filename=\"pic.png\""},
        // Prompt templates are searched before interactive ones.
        {"/uploads/template_attachments/first.txt", "text/plain", "inline",
         "filename*=UTF-8''%E4%BB%8E%E6%8F%90%E7%A4%BA%E8%AF%8D.txt"},
        // An attachment without "filename" keeps the requested path as its name.
        {"/uploads/template_attachments/noname.md", "text/markdown", "inline", "filename=\"noname.md\""},
        {"/uploads/template_attachments/Report.PDF", "application/pdf", "inline", "filename=\"Report.PDF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto response = raw_request(port(), c.target);
        EXPECT_EQ(response.status, 200);
        // Example: for x.docx the first 71 characters must equal the full word-processing media
        // type.
        EXPECT_EQ(response.headers["content-type"].substr(0, c.content_type.size()), c.content_type);
        const std::string disposition = response.headers["content-disposition"];
        // The disposition must begin with the type immediately followed by ";", for example
        // "inline;".
        EXPECT_EQ(disposition.substr(0, c.type.size() + 1), c.type + ";") << disposition;
        EXPECT_NE(disposition.find(c.name), std::string::npos) << disposition;
        // Whenever a UTF-8 filename* form is expected, a quoted ASCII filename= must also be
        // present.
        if (c.name.starts_with("filename*")) {
            EXPECT_NE(disposition.find("filename=\""), std::string::npos) << "ASCII fallback: " << disposition;
        }
    }
    // A missing attachment gives the plain JSON 404 message.
    check(port(), "/uploads/template_attachments/missing.pdf", json(404, "文件不存在"));
    server_->log_text();
    // The folder named folder.pdf gets the longer 404 message, and the log must gain the
    // attachment failure line.
    check(port(), "/uploads/template_attachments/folder.pdf", json(404, "文件不存在或无法访问"));
    EXPECT_NE(server_->log_text().find("❌ 提供模板附件失败: "), std::string::npos);
}

// Exercises byte ranges and conditional requests on the 20-byte range.txt.
TEST_F(FileRoutes, RangesAndConditionsOnASiteFile) {
    const std::string target = "/templates/teach/range.txt";
    auto whole = raw_request(port(), target);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789abcdefghij");

    // bytes=10-14 is inclusive, so it returns 5 bytes, "abcde", and Content-Range reports the
    // 20-byte total.
    auto part = raw_request(port(), target, "GET", "Range: bytes=10-14\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "abcde");
    EXPECT_EQ(part.headers["content-range"], "bytes 10-14/20");

    // A suffix range of 3 takes the last three bytes, offsets 17 to 19, which are "hij".
    auto tail = raw_request(port(), target, "GET", "Range: bytes=-3\r\n");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, "hij");

    // A start at offset 50 lies past the 20-byte end, so the server answers 416.
    EXPECT_EQ(raw_request(port(), target, "GET", "Range: bytes=50-60\r\n").status, 416);

    ASSERT_TRUE(whole.headers.count("etag"));
    // Sending back the ETag from the full response must give 304 with an empty body.
    auto unchanged = raw_request(port(), target, "GET", "If-None-Match: " + whole.headers["etag"] + "\r\n");
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_TRUE(unchanged.body.empty());
    ASSERT_TRUE(whole.headers.count("last-modified"));
    // Sending back the Last-Modified date as If-Modified-Since must also give 304.
    auto since = raw_request(port(), target, "GET", "If-Modified-Since: " + whole.headers["last-modified"] + "\r\n");
    EXPECT_EQ(since.status, 304);
}

}  // namespace
