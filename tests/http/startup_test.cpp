// The real program started as a process: banner, log file, fatal store, port in use,
// clean stop on SIGTERM, create-admin.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "auth/passwords.hpp"
#include "support/child_process.hpp"
#include "support/test_server.hpp"
#include "util/time_format.hpp"

namespace fs = std::filesystem;
using testing_support::free_port;
using testing_support::TempDir;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The program with a known initial password, output in `output`.
class Program : public testing_support::ChildProcess {
public:
    // Every start gets INITIAL_PASSWORD set to a known value, replacing any inherited one, and
    // truncates `output` first, since append_output stays false.
    Program(const std::vector<std::string>& args, const fs::path& output, const std::string& stdin_text = {})
        : ChildProcess(args, output, {stdin_text, false, {"INITIAL_PASSWORD=start-test-password"}}) {}
};

// Polls up to 500 times, 20 ms apart, so the program gets about 10 seconds to start listening;
// true as soon as the port reports in use.
bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (app::is_port_in_use(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

// Each Program sits in its own block, so its destructor has killed and reaped the child before the
// shared output file is read.
TEST(Startup, ServesPrintsBannerLogsAndStopsCleanly) {
    TempDir home;
    const fs::path out = home.path() / "out.txt";
    const auto port = free_port();
    {
        Program program({"--home", home.path().string(), "--port", std::to_string(port), "--console"}, out);
        ASSERT_TRUE(wait_for_port(port)) << read(out);
        // The expected status 0 shows SIGTERM ends the program normally; a child killed by it
        // would report 128 + 15 = 143.
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0) << read(out);
    }
    const std::string printed = read(out);
    // Each fragment must appear somewhere in the console output: seed messages, the title framed
    // by two lines of 60 '=', and the port shown twice, once after a colon and once on its own
    // line.
    for (const std::string& expected : std::vector<std::string>{"🔧 初始化系统数据...", "✅ 系统数据初始化成功", "  - teach (教师) - 学科: 语文", "✅ 数据初始化成功",
          std::string(60, '=') + "\n课堂互动教学评测系统\n" + std::string(60, '='),
          ":" + std::to_string(port) + "\n使用端口: " + std::to_string(port) + "\n请勿关闭此窗口，否则服务将停止\n"}) {
        EXPECT_NE(printed.find(expected), std::string::npos) << "missing: " << expected << "\n" << printed;
    }
    // The log file holds the same lines, one per printed line.
    const fs::path log_file = home.path() / "logs" / ("app_" + util::now_formatted("%Y%m%d") + ".log");
    const std::string logged = read(log_file);
    EXPECT_NE(logged.find("✅ 数据初始化成功\n"), std::string::npos);
    EXPECT_NE(logged.find("课堂互动教学评测系统\n"), std::string::npos);
    // The initial password passed through the environment must not reach the log.
    EXPECT_EQ(logged.find("start-test-password"), std::string::npos);
    // Packaged defaults restored, the seed store written.
    EXPECT_TRUE(fs::exists(home.path() / "data/shared/page_templates.json"));
    EXPECT_TRUE(fs::exists(home.path() / "data/accounts.json"));

    // A second start on the same day appends to the same file.
    const auto size_before = fs::file_size(log_file);
    {
        // Same port as before, released when the first run exited; SIGINT must stop the program as
        // cleanly as SIGTERM.
        Program again({"--home", home.path().string(), "--port", std::to_string(port), "--console"}, out);
        ASSERT_TRUE(wait_for_port(port));
        again.signal(SIGINT);
        EXPECT_EQ(again.wait(), 0);
    }
    EXPECT_GT(fs::file_size(log_file), size_before);
    // The old content is still the file's prefix, so the second run appended rather than rewrote.
    EXPECT_EQ(read(log_file).substr(0, logged.size()), logged);
}

TEST(Startup, BrokenAccountStoreEndsWithStatusOne) {
    TempDir home;
    fs::create_directories(home.path() / "data");
    // The temporary stream closes at the end of the statement, so the truncated JSON is on disk
    // before the program starts.
    std::ofstream(home.path() / "data/accounts.json") << "{\"teachers\": [";
    const fs::path out = home.path() / "out.txt";
    Program program({"--home", home.path().string(), "--port", std::to_string(free_port()), "--console"}, out);
    // No signal is sent: the program must exit by itself within the default 30 seconds, or wait
    // returns -1 and the check fails.
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(read(out).find("❌ 致命错误: 无法加载 accounts.json，程序将退出。"), std::string::npos) << read(out);
    EXPECT_EQ(read(home.path() / "data/accounts.json"), "{\"teachers\": [");  // never re-seeded
    bool copy_kept = false;
    // Only the start of the copy's name is fixed, so any entry beginning with it counts.
    for (const auto& entry : fs::directory_iterator(home.path() / "data"))
        copy_kept = copy_kept || entry.path().filename().string().starts_with("accounts.json.corrupted.");
    EXPECT_TRUE(copy_kept);
}

TEST(Startup, PortInUseIsRefusedClearly) {
    TempDir home;
    http::Router router;
    http::ServerOptions options;
    options.address = "127.0.0.1";
    http::Server blocker(router, options);
    blocker.start();
    const fs::path out = home.path() / "out.txt";
    Program program({"--home", home.path().string(), "--port", std::to_string(blocker.port()), "--console"}, out);
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(read(out).find("已被占用"), std::string::npos) << read(out);
}

TEST(Startup, UnopenableLogFolderFallsBackToTemporaryFile) {
    TempDir home;
    // A file where the folder should be: the daily log cannot be opened, and the folder
    // restore that follows fails, which ends the start with status 1 after reporting it.
    std::ofstream(home.path() / "logs") << "a file where the folder should be";
    const fs::path out = home.path() / "out.txt";
    Program program({"--home", home.path().string(), "--port", std::to_string(free_port()), "--console"}, out);
    EXPECT_EQ(program.wait(), 1);
    const std::string printed = read(out);
    const std::string marker = "，使用临时文件: ";
    const auto at = printed.find(marker);
    ASSERT_NE(at, std::string::npos) << printed;
    // The path runs from just after the marker to the end of that line; the marker is 23 bytes in
    // UTF-8, so with the marker at 40 and the newline at 80 the path starts at 63 and is 80 - 40 -
    // 23 = 17 bytes long.
    const fs::path temp_log = printed.substr(at + marker.size(), printed.find('\n', at) - at - marker.size());
    const std::string logged = read(temp_log);
    EXPECT_EQ(logged.find(marker), std::string::npos);  // the warning reaches the console only
    EXPECT_NE(logged.find("[OK] 从打包资源恢复配置文件"), std::string::npos) << logged;
    EXPECT_NE(logged.find("程序发生未捕获的异常:"), std::string::npos) << logged;
    // The temporary log lies outside the TempDir, so it is removed here by hand.
    fs::remove(temp_log);
}

TEST(CreateAdmin, CreatesOrPromotesWithHashedPassword) {
    TempDir home;
    const fs::path out = home.path() / "out.txt";
    {
        Program program({"--home", home.path().string(), "create-admin", "principal"}, out, "s3cret-pass\n");
        EXPECT_EQ(program.wait(), 0) << read(out);
    }
    const std::string printed = read(out);
    // Exactly one newline: a successful create-admin prints a single line.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    {
        // teach is among the seed accounts a start prints, so this run works on an existing name
        // while principal was new.
        Program promote({"--home", home.path().string(), "create-admin", "teach"}, out, "another-pass\n");
        EXPECT_EQ(promote.wait(), 0) << read(out);
    }
    const auto store = nlohmann::json::parse(read(home.path() / "data/accounts.json"));
    int admins = 0;
    for (const auto& teacher : store["teachers"]) {
        if (teacher["role"] != "admin") continue;
        ++admins;
        const std::string password = teacher["password"];
        // Both plain passwords contain "pass", so its absence shows the stored value is not the
        // plain text.
        EXPECT_EQ(password.find("pass"), std::string::npos);
        const std::string plain = teacher["username"] == "principal" ? "s3cret-pass" : "another-pass";
        EXPECT_TRUE(auth::verify_password(plain, password).matches);
    }
    // Exactly two admins, so the store these runs start from must hold no other admin.
    EXPECT_EQ(admins, 2);
}

TEST(CreateAdmin, BadInputExitsWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"create-admin", "x"}, ""},           // no password line
        {{"create-admin", "x"}, "\n"},         // empty password
        {{"create-admin", "../evil"}, "pw\n"},  // not a folder name
        {{"create-admin"}, "pw\n"},            // no user name
        {{"--port", "abc"}, ""},
    };
    // Each case gets a fresh home so no store carries over, and every one must end with status 2.
    for (const auto& c : cases) {
        TempDir home;
        std::vector<std::string> args = {"--home", home.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path out = home.path() / "out.txt";
        Program program(args, out, c.input);
        // The last argument labels the failing case in the message.
        EXPECT_EQ(program.wait(), 2) << c.args.back() << ": " << read(out);
    }
}
