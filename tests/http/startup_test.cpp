// The real program started as a process: banner, log file, fatal store, port in use,
// clean stop on SIGTERM, create-admin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "auth/passwords.hpp"
#include "support/test_server.hpp"
#include "util/time_format.hpp"

extern char** environ;
namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint16_t free_port() {
    // Bind port 0 through a throwaway server socket and reuse the number.
    http::Router router;
    http::ServerOptions options;
    options.address = "127.0.0.1";
    http::Server server(router, options);
    server.start();
    const auto port = server.port();
    server.stop();
    return port;
}

// A child process with stdout+stderr in a file and an optional stdin text.
class Program {
public:
    Program(const std::vector<std::string>& args, const fs::path& output, const std::string& stdin_text = {},
            const std::vector<std::string>& extra_env = {}) {
        std::vector<std::string> full = {testing_support::program_path().string()};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : full) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_strings = {"INITIAL_PASSWORD=start-test-password"};
        for (char** e = environ; *e; ++e) {
            std::string entry(*e);
            if (!entry.starts_with("INITIAL_PASSWORD=") && !entry.starts_with("CLASSROOM_HOME=")) env_strings.push_back(entry);
        }
        env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);

        const fs::path input = output.string() + ".stdin";
        std::ofstream(input) << stdin_text;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Exit status, or -1 when it does not end within the time.
    int wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void signal(int sig) { ::kill(pid_, sig); }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

bool wait_for_port(std::uint16_t port) {
    for (int i = 0; i < 500; ++i) {
        if (app::is_port_in_use(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(Startup, ServesPrintsBannerLogsAndStopsCleanly) {
    TempDir home;
    const fs::path out = home.path() / "out.txt";
    const auto port = free_port();
    {
        Program program({"--home", home.path().string(), "--port", std::to_string(port), "--console"}, out);
        ASSERT_TRUE(wait_for_port(port)) << read(out);
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(), 0) << read(out);
    }
    const std::string printed = read(out);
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
    EXPECT_EQ(logged.find("start-test-password"), std::string::npos);
    // Packaged defaults restored, the seed store written.
    EXPECT_TRUE(fs::exists(home.path() / "data/shared/page_templates.json"));
    EXPECT_TRUE(fs::exists(home.path() / "data/accounts.json"));

    // A second start on the same day appends to the same file.
    const auto size_before = fs::file_size(log_file);
    {
        Program again({"--home", home.path().string(), "--port", std::to_string(port), "--console"}, out);
        ASSERT_TRUE(wait_for_port(port));
        again.signal(SIGINT);
        EXPECT_EQ(again.wait(), 0);
    }
    EXPECT_GT(fs::file_size(log_file), size_before);
    EXPECT_EQ(read(log_file).substr(0, logged.size()), logged);
}

TEST(Startup, BrokenAccountStoreEndsWithStatusOne) {
    TempDir home;
    fs::create_directories(home.path() / "data");
    std::ofstream(home.path() / "data/accounts.json") << "{\"teachers\": [";
    const fs::path out = home.path() / "out.txt";
    Program program({"--home", home.path().string(), "--port", std::to_string(free_port()), "--console"}, out);
    EXPECT_EQ(program.wait(), 1);
    EXPECT_NE(read(out).find("❌ 致命错误: 无法加载 accounts.json，程序将退出。"), std::string::npos) << read(out);
    EXPECT_EQ(read(home.path() / "data/accounts.json"), "{\"teachers\": [");  // never re-seeded
    bool copy_kept = false;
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
    const fs::path temp_log = printed.substr(at + marker.size(), printed.find('\n', at) - at - marker.size());
    const std::string logged = read(temp_log);
    EXPECT_EQ(logged.find(marker), std::string::npos);  // the warning reaches the console only
    EXPECT_NE(logged.find("[OK] 从打包资源恢复配置文件"), std::string::npos) << logged;
    EXPECT_NE(logged.find("程序发生未捕获的异常:"), std::string::npos) << logged;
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
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    {
        Program promote({"--home", home.path().string(), "create-admin", "teach"}, out, "another-pass\n");
        EXPECT_EQ(promote.wait(), 0) << read(out);
    }
    const auto store = nlohmann::json::parse(read(home.path() / "data/accounts.json"));
    int admins = 0;
    for (const auto& teacher : store["teachers"]) {
        if (teacher["role"] != "admin") continue;
        ++admins;
        const std::string password = teacher["password"];
        EXPECT_EQ(password.find("pass"), std::string::npos);
        const std::string plain = teacher["username"] == "principal" ? "s3cret-pass" : "another-pass";
        EXPECT_TRUE(auth::verify_password(plain, password).matches);
    }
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
    for (const auto& c : cases) {
        TempDir home;
        std::vector<std::string> args = {"--home", home.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const fs::path out = home.path() / "out.txt";
        Program program(args, out, c.input);
        EXPECT_EQ(program.wait(), 2) << c.args.back() << ": " << read(out);
    }
}
