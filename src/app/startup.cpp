/*
 * Prepares the server's start: opens a dated log file with a temporary fallback, mirrors std::cout
 * and std::cerr into that log through Tee stream buffers held by LogCapture, loads and prints the
 * accounts, and supplies port, address and banner helpers. LogCapture keeps the real console
 * buffers, so the log's own console output reaches the terminal without passing through the Tees
 * again. Start-up failures surface as StartupError carrying exit status 1.
 */
#include "app/startup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "util/time_format.hpp"

namespace fs = std::filesystem;

namespace app {

// The dated file comes first; a logs folder that cannot be created, or a file that cannot be
// opened, falls through to a unique file in the system temporary folder.
bool open_log(const Paths& paths, util::Log& log, std::ostream& console) {
    const fs::path daily = paths.logs_folder / ("app_" + util::now_formatted("%Y%m%d") + ".log");
    std::error_code ec;
    fs::create_directories(paths.logs_folder, ec);
    if (!ec && log.open_file(daily)) return true;

    std::string pattern = (fs::temp_directory_path() / "classroom-server-XXXXXX.log").string();
    // The suffix length 4 keeps ".log" fixed while mkstemps replaces the six X characters, and it
    // creates the file so no other process can claim the same name.
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) {
        console << "❌ 无法创建临时日志文件" << std::endl;
        return false;
    }
    ::close(fd);
    if (!log.open_file(pattern)) {
        console << "❌ 无法打开临时日志文件: " << pattern << std::endl;
        return false;
    }
    console << "⚠️ 无法写入日志目录 " << paths.logs_folder.string() << "，使用临时文件: " << pattern << std::endl;
    return true;
}

Tee::Tee(std::string name, util::Log& log, std::ostream* original)
    : name_(std::move(name)), log_(log), original_(original) {}

int Tee::overflow(int ch) {
    // EOF is not a character to write; not_eof tells the stream the call still succeeded.
    if (ch == traits_type::eof()) return traits_type::not_eof(ch);
    const char c = static_cast<char>(ch);
    log_.write_to(std::string_view(&c, 1), original_);
    return ch;
}

std::streamsize Tee::xsputn(const char* data, std::streamsize size) {
    // The whole block goes to the log together with the saved console stream, and it is reported
    // as fully written.
    log_.write_to(std::string_view(data, static_cast<std::size_t>(size)), original_);
    return size;
}

// The new ostreams sit on the saved buffers, so writes through them reach the real console instead
// of looping back through the Tees.
LogCapture::LogCapture(util::Log& log)
    : saved_out_(std::cout.rdbuf()),
      saved_err_(std::cerr.rdbuf()),
      console_out_(std::make_unique<std::ostream>(saved_out_)),
      console_err_(std::make_unique<std::ostream>(saved_err_)) {
    // The log is pointed at the real console before the swap, so its own console echo never enters
    // a Tee.
    log.set_console(console_out_.get());
    out_tee_ = std::make_unique<Tee>("stdout", log, console_out_.get());
    err_tee_ = std::make_unique<Tee>("stderr", log, console_err_.get());
    std::cout.rdbuf(out_tee_.get());
    std::cerr.rdbuf(err_tee_.get());
}

// The saved buffers are restored before the members, the Tees among them, are destroyed, so
// std::cout and std::cerr never point at a freed buffer.
LogCapture::~LogCapture() {
    std::cout.rdbuf(saved_out_);
    std::cerr.rdbuf(saved_err_);
}

void initialize_system(App& app) {
    app.log.line("🔧 初始化系统数据...");
    // Folder errors and account-loading errors are reported separately, but both end start-up with
    // status 1.
    try {
        app.accounts.ensure_directories();
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 数据初始化失败: ") + e.what());
        throw StartupError(1, e.what());
    }
    try {
        // Accounts load before the data layer starts, so an unreadable accounts.json stops
        // start-up before initialize_data runs; a missing "teachers" key makes at() throw into the
        // same handler.
        const store::ojson teachers = app.accounts.load_teachers();
        app.initialize_data();
        app.log.line("✅ 系统数据初始化成功");
        app.log.line("👨‍🏫 系统账号:");
        for (const auto& teacher : teachers.at("teachers")) {
            const std::string role = teacher.value("role", std::string("teacher"));
            const std::string label = role == "admin" ? "管理员" : "教师";
            // A string subject prints as it is, any other JSON value as its serialised text, and
            // an absent one as 未设置.
            const std::string subject =
                teacher.contains("subject") && teacher["subject"].is_string() ? teacher["subject"].get<std::string>()
                : teacher.contains("subject")                                 ? teacher["subject"].dump()
                                                                              : std::string("未设置");
            app.log.line("  - " + teacher.value("username", std::string()) + " (" + label + ") - 学科: " + subject);
        }
    } catch (const std::exception& e) {
        app.log.line(std::string("❌ 致命错误: 无法加载 accounts.json，程序将退出。请检查文件或修复后重试。错误: ") +
                     e.what());
        throw StartupError(1, e.what());
    }
}

bool is_port_in_use(std::uint16_t port) {
    // A successful connect to the loopback address means something already listens on the port; a
    // socket that cannot be created counts as a free port.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// Addresses of the host name come first, with loopback entries and duplicates dropped. The UDP
// probe runs only when none remain, and an empty or unspecified result gives a list holding
// NO_IP_PLACEHOLDER alone.
std::vector<std::string> get_local_ips() {
    std::vector<std::string> result;
    char host[256] = {};
    // Passing one less than the buffer size keeps the zero-filled last byte as a terminator even
    // when the name is cut short.
    if (::gethostname(host, sizeof host - 1) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
            for (addrinfo* entry = found; entry; entry = entry->ai_next) {
                char text[INET_ADDRSTRLEN] = {};
                auto* address = reinterpret_cast<sockaddr_in*>(entry->ai_addr);
                if (!::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) continue;
                std::string ip(text);
                if (ip.starts_with("127.")) continue;
                bool seen = false;
                for (const auto& known : result) seen = seen || known == ip;
                if (!seen) result.push_back(ip);
            }
            ::freeaddrinfo(found);
        }
    }
    if (!result.empty()) return result;

    // A UDP connect sends nothing; it only asks the kernel which local address routes out.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        // The remote is a fixed public address; its port only completes the socket address the
        // kernel routes against.
        remote.sin_port = htons(80);
        ::inet_pton(AF_INET, "223.5.5.5", &remote.sin_addr);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) result.emplace_back(text);
        }
        ::close(fd);
    }
    if (result.empty() || result.front() == "0.0.0.0") return {NO_IP_PLACEHOLDER};
    return result;
}

std::string generate_access_url(const std::string& ip, int port) {
    if (port == 80) return "http://" + ip;
    return "http://" + ip + ":" + std::to_string(port);
}

void print_banner(util::Log& log, const std::string& access_url, int port) {
    const std::string rule(60, '=');
    log.line("");
    log.line(rule);
    log.line("课堂互动教学评测系统");
    log.line(rule);
    log.line("服务已启动，访问地址: " + access_url);
    // A non-default port already appears in the URL above; this line states it once more on its
    // own.
    if (port != 80) log.line("使用端口: " + std::to_string(port));
    log.line("请勿关闭此窗口，否则服务将停止");
    log.line(rule);
    log.line("");
}

}  // namespace app
