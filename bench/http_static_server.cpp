// A minimal server for the static-file benchmark: one file through Response::send_file.
// Usage: bench_http_static PORT FILE
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "http/http.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
        return 2;
    }
    const std::filesystem::path file = std::filesystem::absolute(argv[2]);
    http::Router router;
    router.get("/<path:name>", [&file](http::Request&) { return http::Response::send_file(file); });

    // Handler and I/O threads inherit the blocked signals; only this thread takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    http::Server server(router, options);
    server.start();
    std::printf("listening on %u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
