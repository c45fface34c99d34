#include "collect/record_files.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "util/json_file.hpp"
#include "util/text.hpp"

namespace collect {

namespace fs = std::filesystem;

namespace {

// 8 hex digits give 4 billion names a second per student; a clash only costs another draw.
constexpr int MAX_NAME_TRIES = 100;

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void sync_file(const fs::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("open", file);
    if (::fsync(fd.get()) != 0) throw_errno("fsync", file);
}

// Writes a new file whole; the descriptor stays open for the flush after the rename.
Fd write_all(const fs::path& file, std::string_view bytes) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) throw_errno("open", file);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write", file);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd;
}

// Renames `from` to `to` unless `to` exists. False when it exists.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throw_errno("rename", to);
    // File systems without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throw_errno("link", to);
    }
    ::unlink(from.c_str());
    return true;
}

std::string place_under_fresh_name(const fs::path& folder, const fs::path& temp, const std::string& prefix,
                                   const std::string& suffix) {
    for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
        std::string name = prefix + util::random_hex(4) + suffix;
        if (rename_no_replace(temp, folder / name)) return name;
    }
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw std::runtime_error("无法为文件生成唯一的名称: " + (folder / prefix).string());
}

// ext4 journals a rename together with the renamed file's inode (its ctime changes), so the
// file's fsync after the rename has already made the name durable. Flushing the folder as well
// would force one more journal commit per submission while other submissions keep changing it.
bool rename_durable_with_file(const fs::path& folder) {
    struct statfs info {};
    return ::statfs(folder.c_str(), &info) == 0 && info.f_type == EXT4_SUPER_MAGIC;
}

void sync_name(const fs::path& folder) {
    if (!rename_durable_with_file(folder)) sync_folder(folder);
}

fs::path temp_name(const fs::path& folder) { return folder / (std::string(TEMP_PREFIX) + util::random_hex(8)); }

}  // namespace

void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw_errno("open", folder);
    if (::fsync(fd.get()) != 0) throw_errno("fsync", folder);
}

void ensure_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    if (folder.has_parent_path() && folder.parent_path() != folder) ensure_folder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0777) != 0) {
        if (errno == EEXIST && fs::is_directory(folder, ec)) return;  // another request was quicker
        throw_errno("mkdir", folder);
    }
    sync_folder(folder.parent_path());
}

// The file is complete before its name appears, so no reader meets a partial record. The
// flushes come after the rename: one journal commit then carries both content and name, and
// the caller answers only after them.
std::string write_new_record(const fs::path& folder, const std::string& prefix, const nlohmann::ordered_json& record) {
    std::string text = util::format_json(record);
    fs::path temp = temp_name(folder);
    try {
        Fd fd = write_all(temp, text);
        std::string name = place_under_fresh_name(folder, temp, prefix, ".json");
        if (::fsync(fd.get()) != 0) throw_errno("fsync", folder / name);
        sync_name(folder);
        return name;
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

std::string store_upload(const fs::path& folder, const std::string& prefix, const std::string& suffix,
                         const http::FilePart& part) {
    fs::path temp = temp_name(folder);
    try {
        part.save_to(temp);
        std::string name = place_under_fresh_name(folder, temp, prefix, suffix);
        sync_file(folder / name);
        sync_name(folder);
        return name;
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace collect
