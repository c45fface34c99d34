/*
 * Replaces files atomically: bytes go to a temporary file beside the target, are flushed with
 * fsync and renamed over the target, then the folder is synced; a failure before the rename
 * removes the temporary and leaves the target as it was. read_file and parse_json are the matching
 * read path, with parse errors thrown as the parser's own type.
 */
#include "util/json_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/text.hpp"

namespace util {

namespace {

std::runtime_error system_error_text(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Writes everything or throws; EINTR and short writes are retried.
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw system_error_text("写入文件失败", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The rename is only durable once the folder entry itself reaches the disk.
void sync_folder(const std::filesystem::path& folder) {
    // An empty parent means the current folder; a failure to open or sync it is ignored, since the
    // data is already in place.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Fills the opened temporary file, flushes it to disk and renames it over the target.
void finish_write(int fd, const std::filesystem::path& path, std::string_view bytes, const std::filesystem::path& temp) {
    try {
        write_all(fd, bytes, temp);
        if (::fsync(fd) != 0) throw system_error_text("刷新文件失败", temp);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        // The error is built before unlink because unlink may overwrite errno, which the message
        // reads.
        auto error = system_error_text("关闭文件失败", temp);
        ::unlink(temp.c_str());
        throw error;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto error = system_error_text("无法替换文件", path);
        ::unlink(temp.c_str());
        throw error;
    }
    sync_folder(path.parent_path());
}

}  // namespace

// Indent of two spaces; ensure_ascii off, so non-ASCII text is written as raw UTF-8 rather than
// escaped.
std::string format_json(const ojson& value) { return value.dump(2, ' ', false); }

void write_json_file(const std::filesystem::path& path, const ojson& value) {
    write_file_atomic(path, format_json(value));
}

void write_json_file(const std::filesystem::path& path, const ojson& value, const std::filesystem::path& temp_path) {
    write_file_atomic(path, format_json(value), temp_path);
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    // A fresh temporary name per write, so two writers of one file never share a temporary.
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temp = path;
        // The temporary sits in the target's folder, so the rename stays within one file system;
        // O_EXCL refuses an existing name, and after four EEXIST failures (attempts 0 to 3) the
        // write throws.
        temp += ".tmp." + random_hex(6);
        int fd = ::open(temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 3) continue;
            throw system_error_text("无法创建临时文件", temp);
        }
        finish_write(fd, path, bytes, temp);
        return;
    }
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const std::filesystem::path& temp_path) {
    // With a caller-chosen name there is no O_EXCL: an existing temporary of that name is
    // truncated and reused.
    int fd = ::open(temp_path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) throw system_error_text("无法创建临时文件", temp_path);
    finish_write(fd, path, bytes, temp_path);
}

std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw system_error_text("无法读取文件", path);
    std::string out;
    char buffer[65536];
    for (;;) {
        // Reads in 64 KiB chunks until read returns 0, retrying on EINTR.
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            auto error = system_error_text("读取文件失败", path);
            ::close(fd);
            throw error;
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return out;
}

ojson parse_json(const std::string& text) {
    // The parser itself would skip a byte-order mark; our files never carry one.
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        // Thrown as the parser's own parse_error type, so callers catching that, like the teacher
        // import, report it as a bad format.
        throw ojson::parse_error::create(101, 1, "unexpected byte-order mark; expected JSON value", nullptr);
    }
    return ojson::parse(text);
}

}  // namespace util
