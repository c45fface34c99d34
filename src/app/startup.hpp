// The program's start-up steps: log, folders, data, port, addresses, banner, serving.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "util/log.hpp"

namespace app {

// The placeholder that stands in for an address when none can be found.
inline constexpr const char* NO_IP_PLACEHOLDER = "无法获取 IP";
inline constexpr int DEFAULT_PORT = 80;

// Opens logs/app_YYYYMMDD.log for appending, or a temporary file (printing the warning to the
// console only). False when not even the temporary file can be made.
bool open_log(const Paths& paths, util::Log& log, std::ostream& console);

// Stands in for std::cout / std::cerr: every write goes through the log (console, file, queue).
class Tee : public std::streambuf {
public:
    Tee(std::string name, util::Log& log, std::ostream* original);

protected:
    int overflow(int ch) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

private:
    std::string name_;
    util::Log& log_;
    std::ostream* original_;
};

// Installs Tees on std::cout and std::cerr; the destructor puts the streams back.
class LogCapture {
public:
    explicit LogCapture(util::Log& log);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    std::streambuf* saved_out_;
    std::streambuf* saved_err_;
    std::unique_ptr<std::ostream> console_out_;
    std::unique_ptr<std::ostream> console_err_;
    std::unique_ptr<Tee> out_tee_;
    std::unique_ptr<Tee> err_tee_;
};

// Loads the store and starts the data layer; prints the accounts. Throws StartupError with
// the exit status on failure (messages already printed).
void initialize_system(App& app);

struct StartupError : std::runtime_error {
    StartupError(int status, const std::string& what) : std::runtime_error(what), exit_status(status) {}
    int exit_status;
};

bool is_port_in_use(std::uint16_t port);
std::vector<std::string> get_local_ips();
std::string generate_access_url(const std::string& ip, int port);
void print_banner(util::Log& log, const std::string& access_url, int port);

}  // namespace app
