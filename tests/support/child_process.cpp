/*
 * Runs the built program as a child through posix_spawn, with standard input read from a file
 * beside the output file and standard output and error both written to that output file. The
 * child's environment is the given entries plus every inherited one whose name they do not set,
 * minus CLASSROOM_HOME. The exited_ flag, set once the child is reaped, stops signal and kill_now
 * from touching a pid that may since belong to another process.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "http/http.hpp"
#include "support/test_server.hpp"

extern char** environ;

namespace testing_support {

// The port is read from a throwaway server and released at once, so another process may take it
// before the caller binds.
std::uint16_t free_port() {
    http::Router router;
    http::ServerOptions options;
    options.address = "127.0.0.1";
    http::Server server(router, options);
    server.start();
    const auto port = server.port();
    server.stop();
    return port;
}

namespace {

std::string variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& output,
                           const ChildOptions& options) {
    std::vector<std::string> full = {program_path().string()};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = options.env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = variable_name(entry);
        bool replaced = name == "CLASSROOM_HOME";
        for (const auto& own : options.env) replaced = replaced || variable_name(own) == name;
        if (!replaced) env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Input goes through a file, e.g. out.txt.stdin; with empty stdin_text the child sees end of
    // input at once.
    const std::filesystem::path input = output.string() + ".stdin";
    std::ofstream(input) << options.stdin_text;
    const int output_flags = O_WRONLY | O_CREAT | (options.append_output ? O_APPEND : O_TRUNC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), output_flags, 0644);
    // Runs after the open of descriptor 1, so standard error lands in the same output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() { kill_now(); }

// Polls waitpid without blocking every 20 ms; a child ended by SIGKILL (9) gives 137, and a failed
// spawn or a timeout gives -1.
int ChildProcess::wait(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

void ChildProcess::signal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

void ChildProcess::kill_now() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exited_ = true;
}

}  // namespace testing_support
