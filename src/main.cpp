// Command line → start-up sequence, or the create-admin command.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <typeinfo>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/folders.hpp"
#include "app/startup.hpp"
#include "http/http.hpp"

namespace fs = std::filesystem;

namespace {

// Printed for --help, and after the message for any command-line error.
constexpr const char* USAGE =
    "用法 / usage:\n"
    "  classroom-server [--home DIR] [--resources DIR] [--port N] [--console] [--version] [--help]\n"
    "  classroom-server [--home DIR] create-admin USERNAME\n"
    "\n"
    "  --home DIR        program folder for all data (env CLASSROOM_HOME; default: the program's folder)\n"
    "  --resources DIR   packaged resources (default: <program folder>/resources)\n"
    "  --port N          serve on port N (no port choice)\n"
    "  --console         no window, even when a display is available\n"
    "  create-admin USER make USER an administrator and set its password (read from stdin)\n";

struct CommandLine {
    app::Settings settings;
    bool help = false;
    bool version = false;
    std::optional<std::string> create_admin;
};

fs::path executable_dir() {
    std::error_code ec;
    // Uses the Linux /proc link to the running binary. If it cannot be read, the current directory
    // is used instead.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

// Prefers resources next to the binary, then the ../share layout. If neither exists, it returns
// the path beside the binary anyway.
fs::path default_resources(const fs::path& exe_dir) {
    const fs::path beside = exe_dir / "resources";
    if (fs::is_directory(beside)) return beside;
    const fs::path installed = exe_dir / ".." / "share" / "classroom-server" / "resources";
    if (fs::is_directory(installed)) return installed.lexically_normal();
    return beside;
}

// Throws std::invalid_argument with a message for bad input.
CommandLine parse_command_line(int argc, char** argv) {
    CommandLine line;
    const fs::path exe_dir = executable_dir();
    const char* home_env = std::getenv("CLASSROOM_HOME");
    // An empty CLASSROOM_HOME counts as unset, and --home overrides either source.
    line.settings.home = home_env && *home_env ? fs::path(home_env) : exe_dir;
    std::optional<fs::path> resources;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the next argument by advancing i, so the loop skips it. A trailing option with
        // no value throws.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " 需要一个参数 (needs a value)");
            return args[++i];
        };
        if (arg == "--home") {
            line.settings.home = value();
        } else if (arg == "--resources") {
            resources = fs::path(value());
        } else if (arg == "--port") {
            const std::string text = value();
            char* end = nullptr;
            const long port = std::strtol(text.c_str(), &end, 10);
            // strtol stops at the first non-digit. Checking *end rejects "80x", and "" and values
            // such as 0 or 70000 are also rejected.
            if (text.empty() || *end != '\0' || port < 1 || port > 65535)
                throw std::invalid_argument("无效的端口 (invalid port): " + text);
            line.settings.port = static_cast<int>(port);
        } else if (arg == "--console") {
            line.settings.console = true;
        } else if (arg == "--help" || arg == "-h") {
            line.help = true;
        } else if (arg == "--version") {
            line.version = true;
        } else if (arg == "create-admin") {
            // create-admin must be the last word: exactly one user name, with nothing after it.
            // Options before it are parsed as usual.
            if (i + 1 >= args.size()) throw std::invalid_argument("create-admin 需要用户名 (needs USERNAME)");
            line.create_admin = args[++i];
            if (i + 1 != args.size()) throw std::invalid_argument("create-admin 之后多余的参数 (extra arguments)");
        } else {
            throw std::invalid_argument("未知参数 (unknown argument): " + arg);
        }
    }
    // The default comes from the binary's folder, not from --home.
    line.settings.resources = resources ? *resources : default_resources(exe_dir);
    line.settings = app::Settings::with_environment(line.settings);
    return line;
}

std::optional<std::string> read_password_line(bool echo_off) {
    termios saved{};
    // Echo is turned off only when asked and stdin is a terminal. The saved mode is restored
    // afterwards, and a newline stands in for the unechoed Enter.
    const bool terminal = echo_off && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string value;
    const bool got = static_cast<bool>(std::getline(std::cin, value));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << '\n';
    }
    if (!got) return std::nullopt;
    // A trailing '\r' from CRLF input is stripped. EOF before any line gives nullopt.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

int create_admin(const app::Settings& settings, const std::string& username) {
    // Names that are empty, contain a slash or backslash, or equal "." or ".." are rejected with
    // exit status 2.
    if (username.empty() || username.find_first_of("/\\") != std::string::npos || username == "." ||
        username == "..") {
        std::cerr << "无效的用户名 (invalid user name): " << username << '\n';
        return 2;
    }
    std::optional<std::string> password;
    // On a terminal the password is asked twice and must match. From a pipe, one line is read.
    if (::isatty(STDIN_FILENO)) {
        std::cerr << "新密码 (new password): " << std::flush;
        password = read_password_line(true);
        std::cerr << "再次输入 (repeat): " << std::flush;
        const auto repeated = read_password_line(true);
        if (!password || !repeated || *password != *repeated) {
            std::cerr << "两次输入的密码不一致 (passwords differ)\n";
            return 2;
        }
    } else {
        password = read_password_line(false);
    }
    if (!password || password->empty()) {
        std::cerr << "密码不能为空 (empty password)\n";
        return 2;
    }
    // The command answers with exactly one line; the store's progress lines are not shown.
    util::Log log;
    log.set_queue_enabled(false);
    try {
        const app::Paths paths = app::Paths::make(settings.home, settings.resources);
        app::initialize_folders(paths, log);
        // The account store needs the teacher-data store attached before make_admin is called.
        store::AccountStore accounts(paths, log,
                                     store::resolve_initial_password(paths, settings.initial_password, log));
        store::TeacherDataStore teacher_data(accounts, log);
        accounts.attach_teacher_data(&teacher_data);
        const store::Result result = accounts.make_admin(username, *password);
        if (!result.success) {
            std::cerr << result.message << '\n';
            return 2;
        }
        std::cout << "✅ " << username << " 现在是管理员 (is now an administrator)" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "❌ " << e.what() << '\n';
        return 2;
    }
}

// Serves until SIGINT or SIGTERM. Returns the exit status.
int serve(app::App& app, util::Log& log) {
    http::Router router;
    app::build_router(router, app);

    int port = app.settings.port.value_or(app::DEFAULT_PORT);
    // Without --port, the default port is tried, switching to 8080 if the default is already in
    // use. With --port, a busy port ends the program with status 1.
    if (!app.settings.port && app::is_port_in_use(app::DEFAULT_PORT)) port = 8080;
    if (app.settings.port && app::is_port_in_use(static_cast<std::uint16_t>(port))) {
        log.line("❌ 端口 " + std::to_string(port) + " 已被占用，请用 --port 选择其他端口");
        return 1;
    }

    http::ServerOptions options;
    options.port = static_cast<std::uint16_t>(port);
    auto server = std::make_unique<http::Server>(router, options);
    try {
        server->start();
    } catch (const std::system_error& e) {
        // A port given explicitly, or an 8080 already chosen, fails for good. Otherwise the
        // default port falls back once to 8080 with a fresh Server.
        if (app.settings.port || port == 8080) {
            log.line("❌ 无法监听端口 " + std::to_string(port) + ": " + e.what());
            return 1;
        }
        // Port 80 needs rights the PC may not give us; 8080 is the agreed fallback.
        log.line("⚠️ 无法监听端口 80 (" + std::string(e.what()) + ")，改用 8080");
        port = 8080;
        options.port = 8080;
        server = std::make_unique<http::Server>(router, options);
        try {
            server->start();
        } catch (const std::system_error& again) {
            log.line("❌ 无法监听端口 8080: " + std::string(again.what()));
            return 1;
        }
    }

    const std::vector<std::string> ips = app::get_local_ips();
    app::print_banner(log, app::generate_access_url(ips.front(), port), port);
    if (ips.size() > 1)
        for (std::size_t i = 1; i < ips.size(); ++i)
            log.line("   其他地址: " + app::generate_access_url(ips[i], port));
    log.line("🚀 生产服务器已启动，端口: " + std::to_string(port));

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    int received = 0;
    // SIGINT and SIGTERM are blocked on every thread, so they stay pending until this sigwait
    // picks them up.
    sigwait(&signals, &received);
    log.line("🛑 收到停止信号，正在关闭服务...");
    // The server stops first, so no handler is still running while the app shuts down.
    server->stop();
    app.shutdown();
    log.line("👋 服务已停止");
    return 0;
}

int run(const app::Settings& settings) {
    util::Log log;
    log.set_console(&std::cout);
    // No window in this build: nobody drains the window's queue.
    log.set_queue_enabled(false);
    std::cout << "⚠️ 图形界面不可用，使用控制台模式" << std::endl;

    const app::Paths paths = app::Paths::make(settings.home, settings.resources);
    std::error_code ec;
    // Created before the log is opened. A failure here is ignored.
    fs::create_directories(paths.template_attachment_folder, ec);
    if (!app::open_log(paths, log, std::cout)) return 1;
    app::LogCapture capture(log);
    try {
        app::initialize_folders(paths, log);
        app::App app(settings, log);
        try {
            app::initialize_system(app);
        } catch (const app::StartupError& e) {
            // StartupError carries its own exit status, which is returned as is.
            return e.exit_status;
        }
        log.line("✅ 数据初始化成功");
        return serve(app, log);
    } catch (const std::exception& e) {
        log.line(std::string("程序发生未捕获的异常:\n") + typeid(e).name() + ": " + e.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Signals are taken by sigwait on the main thread; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    CommandLine line;
    try {
        // Bad arguments exit with 2. --help wins over --version, which wins over create-admin;
        // otherwise the server runs.
        line = parse_command_line(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << "\n\n" << USAGE;
        return 2;
    }
    if (line.help) {
        std::cout << USAGE;
        return 0;
    }
    if (line.version) {
        std::cout << "classroom-server " << CLASSROOM_VERSION << '\n';
        return 0;
    }
    if (line.create_admin) return create_admin(line.settings, *line.create_admin);
    return run(line.settings);
}
