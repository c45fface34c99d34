// The built program run as a child process, for tests that need a real start, stop or crash.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

struct ChildOptions {
    std::string stdin_text;          // fed on standard input
    bool append_output = false;      // keep what `output` already holds
    std::vector<std::string> env;    // "NAME=value", replacing the inherited value
};

// program_path() with `args`; standard output and error go to `output`.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output,
                 const ChildOptions& options = {});
    ~ChildProcess();  // kills and reaps a child still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Exit status (128 + signal when killed), or -1 when it does not end within `limit`.
    int wait(std::chrono::seconds limit = std::chrono::seconds(30));
    void signal(int sig);
    // SIGKILL and reap at once.
    void kill_now();

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace testing_support
