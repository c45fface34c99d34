/*
 * Each message goes out under one mutex to a console stream, an appended log file and an in-memory
 * queue that drain() empties. write takes the current console under the lock and passes it to
 * write_to, which locks again for the output itself. open_file swaps the file in, and close_file
 * or the destructor closes it. Turning the queue off also discards whatever it held.
 */
#include "util/log.hpp"

namespace util {

Log::~Log() { close_file(); }

void Log::write(std::string_view message) {
    // The console is read under the lock and then passed on, so a concurrent set_console only
    // applies from the next message; the lock is released before write_to takes it again.
    std::ostream* console;
    {
        std::lock_guard lock(mutex_);
        console = console_;
    }
    write_to(message, console);
}

void Log::write_to(std::string_view message, std::ostream* console) {
    if (message.empty()) return;
    std::lock_guard lock(mutex_);
    if (console) {
        console->write(message.data(), static_cast<std::streamsize>(message.size()));
        console->flush();
    }
    // A failing log file must never stop the console or the queue.
    if (file_) {
        std::fwrite(message.data(), 1, message.size(), file_);
        std::fflush(file_);
        // Resetting the stream's error flag after each write keeps one failed write from marking
        // the file as failed for every later message.
        std::clearerr(file_);
    }
    if (queue_enabled_) queue_.emplace_back(message);
}

void Log::line(std::string_view text) {
    std::string message;
    message.reserve(text.size() + 1);
    message.append(text);
    message.push_back('\n');
    write(message);
}

void Log::flush() {
    std::lock_guard lock(mutex_);
    if (console_) console_->flush();
    if (file_) std::fflush(file_);
}

void Log::set_console(std::ostream* console) {
    std::lock_guard lock(mutex_);
    console_ = console;
}

bool Log::open_file(const std::filesystem::path& path) {
    // The file is opened before the lock is taken, so a slow open does not hold up writers; only
    // on success is the previous file closed and replaced.
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (!file) return false;
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = file;
    file_path_ = path;
    return true;
}

void Log::close_file() {
    std::lock_guard lock(mutex_);
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

std::filesystem::path Log::file_path() const {
    std::lock_guard lock(mutex_);
    return file_path_;
}

void Log::set_queue_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    queue_enabled_ = enabled;
    if (!enabled) queue_.clear();
}

std::vector<std::string> Log::drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

}  // namespace util
