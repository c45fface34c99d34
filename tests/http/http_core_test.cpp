// The web framework over real sockets: routing, bodies, files, CORS, failures and load shape.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_server.hpp"

using testing_support::Client;
using testing_support::HttpResult;
using testing_support::MultipartItem;
using testing_support::TempDir;

namespace {

using Clock = std::chrono::steady_clock;

// A plain socket for what curl can't do: trickling bodies, streaming huge ones, idling.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed");
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The moved-from object is left holding -1, so its destructor closes nothing and only the new
    // owner closes the descriptor. Declaring this move constructor also removes the implicit copy,
    // and noexcept lets std::vector move connections when emplace_back grows it.
    RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    // Loops because ::send may accept only part of the data. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE, so the test gets an exception. A zero return is treated
    // as a failure as well.
    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Reads one response with a Content-Length body; returns headers and body.
    std::string read_response() {
        // Keeps reading until the header terminator has arrived and the body is complete. For
        // example, if the headers end at index 50 and the response says "Content-Length: 10", 64
        // bytes are needed. The header match is case-sensitive. Without that header the length
        // counts as 0, so the headers alone complete the response. If the peer closes or recv
        // fails, whatever has been read so far is returned.
        std::string data;
        char buffer[65536];
        for (;;) {
            auto end = data.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto cl = data.find("Content-Length: ");
                // The offset 16 is the length of "Content-Length: ". std::stoul stops at the CR
                // that ends the header line.
                std::size_t length = cl == std::string::npos ? 0 : std::stoul(data.substr(cl + 16));
                if (data.size() >= end + 4 + length) return data;
            }
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return data;
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Returns true only when select reports data (or EOF) ready before the wait runs out. It
    // returns false on timeout or on a select error. The whole wait goes into tv_usec, and tv_sec
    // stays zero.
    bool readable_within(std::chrono::milliseconds wait) {
        timeval tv{};
        tv.tv_usec = static_cast<suseconds_t>(wait.count() * 1000);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        return ::select(fd_ + 1, &set, nullptr, nullptr, &tv) > 0;
    }

private:
    int fd_ = -1;
};

// Reads the resident set size in kB from the VmRSS line of /proc/self/status. std::stol skips the
// padding after "VmRSS:" and stops at " kB". Returns 0 if no such line is found.
long rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// Options that bind only the loopback interface. With port 0, callers read the actual port back
// from Server::port(), as EmbeddedPlaceholderParamsAreDecodedText does.
http::ServerOptions loopback(std::uint16_t port) {
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = port;
    return options;
}

// Returns the text before the first CRLF, or the whole string if there is none.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// Each test gets a fresh temp directory, router and started server. Handlers registered here
// record errors, temp paths and hook calls into the fixture fields below, and the tests read them
// afterwards.
class HttpCore : public ::testing::Test {
protected:
    void SetUp() override {
        // Writes a 1000-byte file whose first ten bytes are "0123456789" and whose rest is 'x'.
        // The range cases depend on this layout, for example bytes=2-4 giving "234" and bytes=995-
        // giving "xxxxx".
        std::ofstream(dir.path() / "data.txt", std::ios::binary) << std::string(1000, 'x').replace(0, 10, "0123456789");
        add_routes();
        http::ServerOptions options;
        options.address = "127.0.0.1";
        // Bodies larger than 64 KiB are expected to be spooled to a file. The 3 MiB and 200 MiB
        // upload tests check this through the "spooled" flag.
        options.spool_threshold = 64 * 1024;
        // Called after the defaults are set and before the server is built, so a subclass such as
        // LimitedServer can override any option.
        configure(options);
        server = std::make_unique<http::Server>(router, options);
        server->start();
        // No port was set, so the URL is built from the port the started server reports.
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }
    // Stops the server before the fixture's fields are destroyed, because the handlers capture
    // this and write to mutex, errors and temp_files.
    void TearDown() override { server.reset(); }
    virtual void configure(http::ServerOptions&) {}

    void add_routes() {
        // Builds a handler that answers the label followed by ":" and each path parameter value in
        // the map's key order. For example, the embedded route gives "embedded:x/y.png:bob",
        // because "filename" sorts before "teacher_username".
        auto name = [](std::string label) {
            return [label](http::Request& request) {
                std::string text = label;
                for (const auto& [key, value] : request.params) text += ":" + value;
                return http::Response::text(text);
            };
        };
        // Registered least literal first: precedence must not depend on order.
        router.get("/<path:filename>", name("catchall"));
        router.get("/a/<path:rest>", name("path"));
        router.get("/a/<x>", name("name"));
        router.get("/a/b", name("literal"));
        router.get("/files/<name>", name("plain"));
        router.get("/files/<name>.txt", name("mixed"));
        router.get("/data/<path:filename>", name("data"));
        // The placeholder sits inside a segment, after a literal prefix "teacher_". Its own test
        // checks that the parameter value is percent-decoded.
        router.get("/data/teacher_<teacher_username>/temp_question_images/<path:filename>", name("embedded"));
        router.post("/api/login/teacher", name("login"));
        // Routes added through the group get the "/api" prefix. The CORS test expects CORS headers
        // only on paths under this prefix.
        auto api = router.group("/api");
        api.route({"GET", "POST"}, "/items/<id>", name("item"));
        api.post("/json", [](http::Request& request) { return http::Response::json({{"got", request.json()}}); });
        api.get("/sorted", [](http::Request&) {
            return http::Response::json({{"b", 1}, {"a", "中文"}, {"c", {{"z", true}, {"y", nullptr}}}});
        });
        router.get("/query", [](http::Request& request) {
            return http::Response::json({{"a", request.query("a").value_or("-")},
                                         {"b", request.query("b").value_or("-")},
                                         {"missing", request.query("missing").has_value()}});
        });
        // Echoes the parsed fields and a summary of each file part, including its first 16 bytes.
        // The temp paths are recorded under the mutex so the multipart test can check afterwards
        // that the files are gone once the request has ended.
        router.post("/form", [this](http::Request& request) {
            const auto& form = request.form();
            nlohmann::json files = nlohmann::json::array();
            std::lock_guard lock(mutex);
            for (const auto& part : form.files) {
                files.push_back({{"field", part.field}, {"filename", part.filename}, {"size", part.size},
                                 {"type", part.content_type}, {"head", part.read_all().substr(0, 16)}});
                temp_files.push_back(part.temp_path);
            }
            nlohmann::json fields = nlohmann::json::array();
            for (const auto& [key, value] : form.fields) fields.push_back({key, value});
            return http::Response::json({{"fields", fields}, {"files", files}, {"spooled", request.body_file().has_value()}});
        });
        router.post("/upload", [](http::Request& request) {
            return http::Response::json({{"size", request.body_size()}, {"spooled", request.body_file().has_value()}});
        });
        router.get("/file", [this](http::Request&) { return http::Response::send_file(dir.path() / "data.txt"); });
        // Points at a file that is never created, so this route checks that send_file answers 404
        // for a missing file.
        router.get("/gone", [this](http::Request&) { return http::Response::send_file(dir.path() / "missing.png"); });
        router.get("/download", [this](http::Request&) {
            // Serves the same file as an attachment with a non-ASCII download name. The expected
            // Content-Disposition is checked in DownloadNamesUseTheRfc6266Form.
            return http::Response::send_file(dir.path() / "data.txt", {"", "attachment", "报告 é.pdf"});
        });
        router.get("/boom", [](http::Request&) -> http::Response { throw std::runtime_error("kaputt"); });
        router.get("/slow", [](http::Request&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return http::Response::text("slow");
        });
        // Collects the text of each error report under the mutex, because handlers run on server
        // threads. HandlerFailureIsA500AndServingGoesOn expects exactly one entry after /boom.
        router.on_error([this](const std::string& text) {
            std::lock_guard lock(mutex);
            errors.push_back(text);
        });
        // Counts every request that reaches the before hook. The 404/405 test only checks that the
        // count has grown.
        router.before([this](http::Request&) { ++hooks_run; });
    }

    TempDir dir;
    http::Router router;
    std::unique_ptr<http::Server> server;
    std::string base;
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<std::filesystem::path> temp_files;
    std::atomic<int> hooks_run{0};
};

// Each case shows one precedence rule. /a/b beats /a/<x> and /a/<path:rest>. "%62" decodes to "b"
// before matching, so it still picks the literal. GET /api/login/teacher falls through to the
// catch-all because the login route accepts only POST.
TEST_F(HttpCore, RoutesPickTheMostLiteralPatternThatAcceptsTheMethod) {
    struct Case {
        std::string method, path;
        long status;
        std::string body;
    } cases[] = {
        {"GET", "/a/b", 200, "literal"},
        {"GET", "/a/c", 200, "name:c"},
        {"GET", "/a/c/d", 200, "path:c/d"},
        {"GET", "/a/%62", 200, "literal"},
        {"GET", "/a/hello%20world", 200, "name:hello world"},
        {"GET", "/files/a.txt", 200, "mixed:a"},
        {"GET", "/files/a", 200, "plain:a"},
        {"GET", "/data/teacher_bob/temp_question_images/x/y.png", 200, "embedded:x/y.png:bob"},
        {"GET", "/data/other/file.png", 200, "data:other/file.png"},
        {"GET", "/api/login/teacher", 200, "catchall:api/login/teacher"},
        {"POST", "/api/login/teacher", 200, "login"},
        {"GET", "/%E4%B8%AD%E6%96%87/x", 200, "catchall:中文/x"},
        {"POST", "/api/items/7", 200, "item:7"},
    };
    // One client serves all the cases in turn, so the requests may share a single kept-alive
    // connection.
    Client client(base);
    for (const auto& c : cases) {
        auto result = client.request(c.method, c.path);
        EXPECT_EQ(result.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(result.body, c.body) << c.method << " " << c.path;
    }
}

TEST_F(HttpCore, EmbeddedPlaceholderParamsAreDecodedText) {
    std::map<std::string, std::string> seen;
    http::Router local;
    // This runs on its own server with only this route, so the captured params come from nothing
    // but this pattern. `seen` is written on a server thread and read only after the client call
    // has returned.
    local.get("/data/teacher_<teacher_username>/temp_question_images/<path:filename>", [&](http::Request& request) {
        seen = request.params;
        return http::Response::text("ok");
    });
    http::Server other(local, loopback(0));
    other.start();
    Client client("http://127.0.0.1:" + std::to_string(other.port()));
    // "%E5%BC%A0" must decode to "张", and "%20" inside the path parameter must decode to a space.
    EXPECT_EQ(client.get("/data/teacher_%E5%BC%A0/temp_question_images/a%20b/c.png").status, 200);
    EXPECT_EQ(seen["teacher_username"], "张");
    EXPECT_EQ(seen["filename"], "a b/c.png");
}

TEST_F(HttpCore, UnknownPathsAndMethodsGetFrameworkPages) {
    Client client(base);
    // "/" gets 404 because the catch-all "<path:filename>" needs a non-empty path.
    auto missing = client.get("/");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("Not Found"), std::string::npos);
    EXPECT_EQ(missing.header("content-type"), "text/html; charset=utf-8");

    // The path matches patterns, but none of them accepts PUT, so the answer is 405. Allow lists
    // the methods of every pattern that matches the path.
    auto wrong = client.request("PUT", "/api/login/teacher");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_NE(wrong.body.find("Method Not Allowed"), std::string::npos);
    EXPECT_NE(wrong.header("allow").find("POST"), std::string::npos);
    EXPECT_NE(wrong.header("allow").find("GET"), std::string::npos);  // the catch-all matches too
    EXPECT_EQ(client.request("DELETE", "/api/items/3").status, 405);
    EXPECT_GT(hooks_run.load(), 0);
}

// The HEAD reply must report the Content-Length a GET would have, for a text body and for a
// 1000-byte file, while sending no body bytes.
TEST_F(HttpCore, HeadAnswersLikeGetWithoutBody) {
    Client client(base);
    auto get = client.get("/a/b");
    auto head = client.request("HEAD", "/a/b");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
    auto file = client.request("HEAD", "/file");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("content-length"), "1000");
    EXPECT_EQ(file.body, "");
    // If the server had sent a body after the HEAD headers, this next reply on the same client
    // would be misread.
    EXPECT_EQ(client.get("/a/b").body, "literal");  // the connection is still in step
}

// Content-Type is checked before parsing. A wrong type gives 415, and a malformed or empty body
// gives 400. A charset parameter is accepted, and arrays and strings are valid top-level values.
// Error pages come back as HTML.
TEST_F(HttpCore, JsonBodiesFollowContentTypeAndSyntaxRules) {
    struct Case {
        std::string content_type, body;
        long status;
        std::string answer;
    } cases[] = {
        {"Content-Type: text/plain", "{\"a\":1}", 415, ""},
        {"Content-Type: application/json", "{\"a\":", 400, ""},
        {"Content-Type: application/json", "", 400, ""},
        {"Content-Type: application/json; charset=utf-8", "{\"a\":1}", 200, "{\"got\":{\"a\":1}}\n"},
        {"Content-Type: application/json", "[1,2]", 200, "{\"got\":[1,2]}\n"},
        {"Content-Type: application/json", "\"text\"", 200, "{\"got\":\"text\"}\n"},
    };
    Client client(base);
    for (const auto& c : cases) {
        auto result = client.request("POST", "/api/json", c.body, {c.content_type});
        EXPECT_EQ(result.status, c.status) << c.content_type << " " << c.body;
        if (c.status == 200) {
            EXPECT_EQ(result.body, c.answer);
        } else {
            EXPECT_NE(result.body.find("<!doctype html>"), std::string::npos);
        }
    }
}

TEST_F(HttpCore, JsonAnswersAreSortedAndAsciiEscaped) {
    Client client(base);
    auto result = client.get("/api/sorted");
    EXPECT_EQ(result.header("content-type"), "application/json");
    EXPECT_EQ(result.body, "{\"a\":\"\\u4e2d\\u6587\",\"b\":1,\"c\":{\"y\":null,\"z\":true}}\n");
}

TEST_F(HttpCore, QueryIsFormDecoded) {
    Client client(base);
    // "+" decodes to a space and "%2B" to a plus. When "a" appears twice, the first value is the
    // one returned. A parameter that is absent reads as no value.
    auto result = client.get("/query?a=1+2%2B3&b=%E4%B8%AD&a=second").json();
    EXPECT_EQ(result["a"], "1 2+3");
    EXPECT_EQ(result["b"], "中");
    EXPECT_EQ(result["missing"], false);
}

// Wraps each raw part (its headers, a blank line and its content) in boundary lines and ends with
// the closing delimiter. For example, boundary "XyZ" and one part "P" give
// "--XyZ\r\nP\r\n--XyZ--\r\n".
std::string multipart_body(const std::string& boundary, const std::vector<std::string>& parts) {
    std::string body;
    for (const auto& part : parts) body += "--" + boundary + "\r\n" + part + "\r\n";
    return body + "--" + boundary + "--\r\n";
}

TEST_F(HttpCore, MultipartKeepsFieldsAndFileNamesAsSent) {
    Client client(base);
    // An item with no file name becomes a plain field, as the "fields" check shows. An item with a
    // name becomes a file part with that content type.
    auto result = client.post_multipart("/form", {{"title", "中文 value", std::nullopt, ""},
                                                  {"upload", "PNGDATA", std::string("pic.png"), "image/png"}});
    ASSERT_EQ(result.status, 200) << result.body;
    auto json = result.json();
    EXPECT_EQ(json["fields"], nlohmann::json::parse(R"([["title","中文 value"]])"));
    EXPECT_EQ(json["files"][0]["filename"], "pic.png");
    EXPECT_EQ(json["files"][0]["type"], "image/png");
    EXPECT_EQ(json["files"][0]["head"], "PNGDATA");

    // Paths and empty names pass unchanged; handcrafted because clients normalise them.
    std::string body = multipart_body(
        "XyZ", {"Content-Disposition: form-data; name=\"files\"; filename=\"dir/sub/a.txt\"\r\n\r\nAAA",
                "Content-Disposition: form-data; name=\"files\"; filename=\"C:\\Users\\t\\b.txt\"\r\n\r\nBB",
                "Content-Disposition: form-data; name=\"files\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                "Content-Disposition: form-data; name=\"note\"\r\n\r\nline1\r\nline2"});
    // The parts are sent exactly as written. The third one declares an empty file name and has
    // empty content, and the last field's value contains a CRLF that must survive.
    auto crafted = client.request("POST", "/form", body, {"Content-Type: multipart/form-data; boundary=XyZ"}).json();
    ASSERT_EQ(crafted["files"].size(), 3u);
    EXPECT_EQ(crafted["files"][0]["filename"], "dir/sub/a.txt");
    EXPECT_EQ(crafted["files"][1]["filename"], "C:\\Users\\t\\b.txt");
    EXPECT_EQ(crafted["files"][1]["size"], 2);
    EXPECT_EQ(crafted["files"][2]["filename"], "");
    EXPECT_EQ(crafted["files"][2]["size"], 0);
    EXPECT_EQ(crafted["fields"][0][1], "line1\r\nline2");

    // By now every request has been answered, so every spooled part file recorded by the /form
    // handler must have been deleted.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(temp_files.empty());
    for (const auto& path : temp_files) EXPECT_FALSE(std::filesystem::exists(path)) << path;
}

TEST_F(HttpCore, MultipartAllowsAThousandPartsAndRefusesMore) {
    Client client(base);
    // 1000 parts are accepted and 1001 are refused with 413.
    for (int count : {1000, 1001}) {
        std::vector<std::string> parts;
        for (int i = 0; i < count; ++i) parts.push_back("Content-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv");
        auto result = client.request("POST", "/form", multipart_body("b0und", parts),
                                     {"Content-Type: multipart/form-data; boundary=b0und"});
        EXPECT_EQ(result.status, count == 1000 ? 200 : 413) << count;
    }
    // A body that never reaches its closing boundary is rejected with 400.
    auto broken = client.request("POST", "/form", "--b0und\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end",
                                 {"Content-Type: multipart/form-data; boundary=b0und"});
    EXPECT_EQ(broken.status, 400);
}

TEST_F(HttpCore, LargeFilePartIsSpooledAndComplete) {
    // A repeating a–w pattern makes the 16-byte head and the size checks meaningful. At 3 MiB the
    // body is well above the 64 KiB spool threshold.
    std::string content(3 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
    // A boundary-like run inside the data must not cut the part.
    content.replace(100000, 12, "\r\n--notmine-");
    Client client(base);
    auto result = client.post_multipart("/form", {{"big", content, std::string("big.bin"), ""}});
    ASSERT_EQ(result.status, 200);
    auto json = result.json();
    EXPECT_EQ(json["spooled"], true);
    EXPECT_EQ(json["files"][0]["size"], content.size());
    EXPECT_EQ(json["files"][0]["head"], content.substr(0, 16));
}

// The ETag and Last-Modified taken from the full response are sent back below as conditions. Each
// must yield 304 with an empty body.
TEST_F(HttpCore, FilesAnswerRangesAndConditionalRequests) {
    Client client(base);
    auto full = client.get("/file");
    ASSERT_EQ(full.status, 200);
    EXPECT_EQ(full.body.size(), 1000u);
    EXPECT_EQ(full.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(full.header("accept-ranges"), "bytes");
    std::string etag = full.header("etag");
    std::string modified = full.header("last-modified");
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(modified.empty());

    struct Case {
        std::string header;
        long status;
        std::string content_range;
        std::string body;  // empty: not checked
    } cases[] = {
        {"Range: bytes=0-9", 206, "bytes 0-9/1000", "0123456789"},
        {"Range: bytes=2-4", 206, "bytes 2-4/1000", "234"},
        {"Range: bytes=995-", 206, "bytes 995-999/1000", "xxxxx"},
        {"Range: bytes=-3", 206, "bytes 997-999/1000", "xxx"},
        {"Range: bytes=990-5000", 206, "bytes 990-999/1000", "xxxxxxxxxx"},
        {"Range: bytes=1000-", 416, "bytes */1000", ""},
        {"Range: bytes=0-1,5-6", 200, "", ""},
        {"If-None-Match: " + etag, 304, "", ""},
        {"If-None-Match: \"other\"", 200, "", ""},
        {"If-Modified-Since: " + modified, 304, "", ""},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:01 GMT", 200, "", ""},
    };
    for (const auto& c : cases) {
        auto result = client.get("/file", {c.header});
        EXPECT_EQ(result.status, c.status) << c.header;
        EXPECT_EQ(result.header("content-range"), c.content_range) << c.header;
        if (!c.body.empty()) {
            EXPECT_EQ(result.body, c.body) << c.header;
        }
        if (c.status == 304) {
            EXPECT_EQ(result.body, "");
        }
        if (c.status == 200) {
            EXPECT_EQ(result.body.size(), 1000u) << c.header;
        }
    }
    EXPECT_EQ(client.get("/gone").status, 404);
}

// In the quoted fallback name only ASCII is kept: "é" becomes "e" and the Chinese characters are
// dropped. The filename* form carries the full name as percent-encoded UTF-8.
TEST_F(HttpCore, DownloadNamesUseTheRfc6266Form) {
    Client client(base);
    auto result = client.get("/download");
    EXPECT_EQ(result.header("content-disposition"),
              "attachment; filename=\" e.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A%20%C3%A9.pdf");
    EXPECT_EQ(http::content_disposition("inline", "plain.txt"), "inline; filename=\"plain.txt\"");
    // The extension match ignores case, so ".JS" maps like ".js". Unknown extensions fall back to
    // application/octet-stream.
    EXPECT_EQ(http::content_type_for("a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(http::content_type_for("x.woff2"), "font/woff2");
    EXPECT_EQ(http::content_type_for("x.unknown"), "application/octet-stream");
}

TEST_F(HttpCore, CorsOnlyUnderApi) {
    Client client(base);
    // A preflight under /api echoes the requesting origin and the requested headers, lists the
    // allowed methods and sets a max-age.
    auto preflight = client.request("OPTIONS", "/api/items/1", "",
                                    {"Origin: http://other.example", "Access-Control-Request-Method: POST",
                                     "Access-Control-Request-Headers: content-type,x-token"});
    EXPECT_LT(preflight.status, 300);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://other.example");
    EXPECT_NE(preflight.header("access-control-allow-methods").find("POST"), std::string::npos);
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type,x-token");
    EXPECT_FALSE(preflight.header("access-control-max-age").empty());

    auto simple = client.get("/api/items/1", {"Origin: http://other.example"});
    EXPECT_EQ(simple.header("access-control-allow-origin"), "http://other.example");
    // Even the 405 answer under /api carries the CORS origin header.
    auto refused = client.request("PUT", "/api/login/teacher", "", {"Origin: http://other.example"});
    EXPECT_FALSE(refused.header("access-control-allow-origin").empty());

    // Outside /api no CORS headers are added, neither on a preflight nor on a plain GET answered
    // by the catch-all.
    auto page_preflight = client.request("OPTIONS", "/login.html", "",
                                         {"Origin: http://other.example", "Access-Control-Request-Method: GET"});
    EXPECT_EQ(page_preflight.header("access-control-allow-origin"), "");
    EXPECT_EQ(page_preflight.header("access-control-allow-methods"), "");
    EXPECT_EQ(client.get("/login.html", {"Origin: http://other.example"}).header("access-control-allow-origin"), "");
}

// A handler exception becomes a 500. The server keeps answering on the same client, and the
// exception text reaches the on_error callback exactly once.
TEST_F(HttpCore, HandlerFailureIsA500AndServingGoesOn) {
    Client client(base);
    auto failed = client.get("/boom");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(client.get("/a/b").body, "literal");
    std::lock_guard lock(mutex);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("kaputt"), std::string::npos);
}

TEST_F(HttpCore, SlowUploadsHoldNoHandlerThread) {
    // More trickling uploads than handler threads.
    std::vector<RawConnection> uploads;
    // Each connection declares 10 body bytes but sends only 3. This leaves 24 requests waiting for
    // their bodies.
    for (int i = 0; i < 24; ++i) {
        uploads.emplace_back(server->port());
        uploads.back().send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    }
    Client client(base);
    auto start = Clock::now();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(client.get("/a/b").status, 200);
    // Five requests must finish within 2 seconds while all the partial uploads are still pending.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // Sends the missing 7 bytes, so that every upload completes with exactly 10 bytes.
    for (auto& upload : uploads) upload.send("defghij");
    for (auto& upload : uploads) {
        auto response = upload.read_response();
        EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
        EXPECT_NE(response.find("\"size\":10"), std::string::npos);
    }
}

TEST_F(HttpCore, ManyIdleKeepAliveConnectionsDoNotDelayARequest) {
    std::vector<RawConnection> idle;
    // Each of the 990 connections is answered once and then kept open. This leaves the server
    // holding that many idle keep-alive sockets.
    for (int i = 0; i < 990; ++i) {
        idle.emplace_back(server->port());
        idle.back().send("GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& connection : idle) ASSERT_EQ(status_line(connection.read_response()), "HTTP/1.1 200 OK");
    Client client(base);
    auto start = Clock::now();
    EXPECT_EQ(client.get("/a/b").status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST_F(HttpCore, LargeUploadsStayOutOfMemory) {
    // Bodies are streamed from one reused block, so the client side costs no memory either.
    std::string block(1 << 20, 'z');
    // Sends whole 1 MiB blocks, so the declared size must be a multiple of the block size. 4 MiB,
    // 200 MiB and 100 MiB all are.
    auto stream_upload = [&](std::uint64_t size) {
        RawConnection connection(server->port());
        connection.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        for (std::uint64_t sent = 0; sent < size; sent += block.size()) connection.send(block);
        return connection.read_response();
    };
    // The first upload runs before the baseline is taken, so one-time allocations are not counted
    // as growth.
    stream_upload(4 << 20);  // warm-up: threads, buffers
    long before = rss_kb();
    const std::uint64_t size = 200ull << 20;
    auto plain = stream_upload(size);
    EXPECT_NE(plain.find("\"size\":" + std::to_string(size)), std::string::npos) << status_line(plain);
    EXPECT_NE(plain.find("\"spooled\":true"), std::string::npos);

    std::string opening = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
    std::string closing = "\r\n--B--\r\n";
    RawConnection connection(server->port());
    const std::uint64_t file_size = 100ull << 20;
    // Content-Length covers the part header, the file bytes and the closing delimiter. The
    // multipart header is sent before the 100 MiB of file data.
    connection.send("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                    std::to_string(opening.size() + file_size + closing.size()) + "\r\n\r\n" + opening);
    for (std::uint64_t sent = 0; sent < file_size; sent += block.size()) connection.send(block);
    connection.send(closing);
    auto form = connection.read_response();
    EXPECT_NE(form.find("\"size\":" + std::to_string(file_size)), std::string::npos) << form.substr(0, 300);
    long growth = rss_kb() - before;
    // The measured growth is stored as a test property, so it also shows up in plain and sanitizer
    // builds where the bound below is not checked.
    RecordProperty("rss_growth_kb", static_cast<int>(growth));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Sanitizers keep freed memory in quarantine, so the bound only holds in plain builds.)
    EXPECT_LT(growth, 8 * 1024) << "RSS grew by " << growth << " kB";
#endif
}

TEST_F(HttpCore, BusyPortRefusesToStart) {
    // A second server on the port the fixture already holds must fail in start() with
    // std::system_error.
    http::Server second(router, loopback(server->port()));
    EXPECT_THROW(second.start(), std::system_error);
}

class LimitedServer : public HttpCore {
    // Allows at most two connections at once.
    void configure(http::ServerOptions& options) override { options.max_connections = 2; }
};

TEST_F(LimitedServer, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
    // The first connection is held by unique_ptr so that it can be closed part way through the
    // test.
    auto first = std::make_unique<RawConnection>(server->port());
    RawConnection second(server->port());
    first->send("GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n");
    second.send("GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(first->read_response()), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(second.read_response()), "HTTP/1.1 200 OK");
    // Both earlier sockets stay open, so this third connection must not be answered within 300 ms.
    RawConnection third(server->port());
    third.send("GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_FALSE(third.readable_within(std::chrono::milliseconds(300)));
    // Closing the first connection frees a slot. The third request must then be answered within 3
    // seconds.
    first.reset();
    ASSERT_TRUE(third.readable_within(std::chrono::milliseconds(3000)));
    EXPECT_EQ(status_line(third.read_response()), "HTTP/1.1 200 OK");
}

}  // namespace

namespace {

// Starts the application through the shared test-server helper. Even an unknown /api path is
// answered through the framework with the wildcard CORS origin, and the helper's log is not empty.
TEST(TestServerSupport, ServesTheApplicationOnALoopbackPort) {
    testing_support::TestServer server;
    EXPECT_TRUE(std::filesystem::exists(server.home() / "data"));
    auto client = server.client();
    // Whatever the application answers, it answers through the framework.
    auto result = client.get("/api/no-such-route");
    EXPECT_GE(result.status, 200);
    EXPECT_EQ(result.header("access-control-allow-origin"), "*");
    EXPECT_FALSE(server.log_text().empty());
}

}  // namespace
