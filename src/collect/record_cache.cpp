#include "collect/record_cache.hpp"

#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace collect {

namespace fs = std::filesystem;

namespace {

// File time stamps come from a clock that can lag real time by a scheduler tick. A file whose
// stamps are this much older than the moment it was listed cannot change again without its
// stamps changing too; a younger one is parsed again at every read until it is that old.
constexpr std::int64_t SETTLE_NS = 100'000'000;

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t to_ns(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

bool ends_with_json(const char* name) {
    std::string_view view(name);
    return view.size() >= 5 && view.substr(view.size() - 5) == ".json";
}

std::optional<std::string> read_whole(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

RecordCache::RecordCache(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

std::optional<std::vector<RecordCache::Listed>> RecordCache::list_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<Listed> listed;
    int dir_fd = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        if (!ends_with_json(entry->d_name)) continue;
        struct stat st {};
        // Links are followed, as opening the file would; only plain files can hold records.
        if (::fstatat(dir_fd, entry->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        listed.push_back({entry->d_name,
                          FileKey{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                                  to_ns(st.st_mtim), to_ns(st.st_ctim)}});
    }
    ::closedir(dir);
    return listed;
}

RecordPtr RecordCache::parse_file(const fs::path& folder, const std::string& name) {
    fs::path file = folder / name;
    auto text = read_whole(file);
    // A byte-order mark is no valid start of a UTF-8 JSON record.
    if (!text || (text->size() >= 3 && text->compare(0, 3, "\xEF\xBB\xBF") == 0)) return nullptr;
    nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (!value.is_object()) return nullptr;  // also an invalid text (discarded)

    auto record = std::make_shared<Record>();
    record->filename = name;
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    record->activity_id = text_of("activity_id");
    record->student_id = text_of("student_id");
    record->sort_key = text_of("_server_timestamp").value_or("");
    value["_meta"] = {{"filename", name}, {"path", file.string()}};
    record->value = std::move(value);
    return record;
}

std::vector<RecordPtr> RecordCache::records(const fs::path& folder) {
    const std::string key = folder.string();
    const std::int64_t listed_at = now_ns();
    auto listed = list_folder(folder);
    if (!listed) {
        std::lock_guard lock(mutex_);
        auto it = folders_.find(key);
        if (it != folders_.end()) {
            total_bytes_ -= it->second.bytes;
            lru_.erase(it->second.lru);
            folders_.erase(it);
        }
        return {};
    }

    // Which files can be answered from the cache.
    std::vector<RecordPtr> out(listed->size());
    std::vector<bool> known(listed->size(), false);
    {
        std::lock_guard lock(mutex_);
        auto it = folders_.find(key);
        if (it != folders_.end()) {
            for (std::size_t i = 0; i < listed->size(); ++i) {
                auto found = it->second.files.find((*listed)[i].name);
                if (found != it->second.files.end() && found->second.settled && found->second.key == (*listed)[i].key) {
                    out[i] = found->second.record;
                    known[i] = true;
                }
            }
        }
    }

    // Parsing happens without the lock, so readers of other folders never wait for it.
    for (std::size_t i = 0; i < listed->size(); ++i) {
        if (!known[i]) out[i] = parse_file(folder, (*listed)[i].name);
    }

    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = folders_.try_emplace(key);
        Folder& cached = it->second;
        if (inserted) {
            lru_.push_front(key);
        } else {
            lru_.splice(lru_.begin(), lru_, cached.lru);
        }
        cached.lru = lru_.begin();
        // The listing replaces what was cached: removed files leave with it.
        std::unordered_map<std::string, Entry> files;
        files.reserve(listed->size());
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < listed->size(); ++i) {
            const FileKey& file_key = (*listed)[i].key;
            bool settled = file_key.mtime_ns < listed_at - SETTLE_NS && file_key.ctime_ns < listed_at - SETTLE_NS;
            files[(*listed)[i].name] = Entry{file_key, settled, out[i]};
            bytes += file_key.size;
        }
        cached.files = std::move(files);
        total_bytes_ = total_bytes_ - cached.bytes + bytes;
        cached.bytes = bytes;
        evict_locked(key);
    }

    std::vector<RecordPtr> records;
    records.reserve(out.size());
    for (auto& record : out) {
        if (record) records.push_back(std::move(record));
    }
    return records;
}

void RecordCache::evict_locked(const std::string& keep) {
    while (total_bytes_ > max_bytes_ && !lru_.empty() && lru_.back() != keep) {
        auto it = folders_.find(lru_.back());
        total_bytes_ -= it->second.bytes;
        folders_.erase(it);
        lru_.pop_back();
    }
}

std::uint64_t RecordCache::cached_bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
}

std::size_t RecordCache::cached_folders() const {
    std::lock_guard lock(mutex_);
    return folders_.size();
}

}  // namespace collect
