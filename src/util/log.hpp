// The log every printed line goes through: console, the daily log file and the queue the
// control window drains. One lock per write, so lines from different threads never mix.
#pragma once

#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Passes one message on unchanged: console, file, queue (an empty message is dropped).
    void write(std::string_view message);
    // The same, copied to `console` instead of the log's own console (the error stream).
    void write_to(std::string_view message, std::ostream* console);
    // One printed line: the text and its line end.
    void line(std::string_view text);
    void flush();

    // The console stream messages are copied to (nullptr: none).
    void set_console(std::ostream* console);
    // Opens `path` for appending; false when it cannot be opened.
    bool open_file(const std::filesystem::path& path);
    void close_file();
    std::filesystem::path file_path() const;

    // In console mode nobody drains the queue; it can be switched off.
    void set_queue_enabled(bool enabled);
    // Takes every queued message (the control window's refresh, tests).
    std::vector<std::string> drain();

private:
    mutable std::mutex mutex_;
    std::ostream* console_ = nullptr;
    std::FILE* file_ = nullptr;
    std::filesystem::path file_path_;
    bool queue_enabled_ = true;
    std::deque<std::string> queue_;
};

}  // namespace util
