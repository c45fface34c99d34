#include "collect/record_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace collect {

namespace fs = std::filesystem;

namespace {

// File time stamps come from a clock that can lag real time by a scheduler tick. A file whose
// stamps are this much older than the moment it was listed cannot change again without its
// stamps changing too; a younger one is parsed again at every read until it is that old.
constexpr std::int64_t SETTLE_NS = 100'000'000;

// Content changes (writes, truncation, times, modes, links), names that come and go, and the
// folder itself going away.
constexpr std::uint32_t WATCH_MASK = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t to_ns(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

bool ends_with_json(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == ".json"; }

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

RecordCache::RecordCache(std::uint64_t max_bytes, bool use_inotify) : max_bytes_(max_bytes) {
    // Without inotify every file is stat'ed on every read: slower, equally exact.
    if (use_inotify) inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

RecordCache::~RecordCache() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

RecordPtr RecordCache::parse_file(const fs::path& folder, const std::string& name) const {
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

RecordCache::Folder& RecordCache::folder_locked(const std::string& key) {
    auto [it, inserted] = folders_.try_emplace(key);
    if (inserted) {
        lru_.push_front(key);
    } else {
        lru_.splice(lru_.begin(), lru_, it->second.lru);
    }
    it->second.lru = lru_.begin();
    return it->second;
}

void RecordCache::watch_locked(const std::string& key, Folder& folder) {
    int wd = ::inotify_add_watch(inotify_fd_, key.c_str(), WATCH_MASK);
    if (wd < 0) return;  // no folder yet, or out of watches: stat mode
    auto owner = watches_.find(wd);
    if (owner != watches_.end() && owner->second != key) return;  // the same folder by another path
    struct stat st {};
    if (::stat(key.c_str(), &st) != 0) {
        if (owner == watches_.end()) ::inotify_rm_watch(inotify_fd_, wd);
        return;
    }
    watches_[wd] = key;
    folder.wd = wd;
    folder.dev = st.st_dev;
    folder.ino = st.st_ino;
    // Entries read without a watch are read again under it.
    folder.reset_seq = ++event_seq_;
}

void RecordCache::unwatch_locked(Folder& folder) {
    if (folder.wd < 0) return;
    ::inotify_rm_watch(inotify_fd_, folder.wd);
    watches_.erase(folder.wd);
    folder.wd = -1;
    folder.reset_seq = ++event_seq_;
}

void RecordCache::drop_locked(const std::string& key) {
    auto it = folders_.find(key);
    if (it == folders_.end()) return;
    unwatch_locked(it->second);
    total_bytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    folders_.erase(it);
}

void RecordCache::drain_events_locked() {
    if (inotify_fd_ < 0) return;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n <= 0) return;  // EAGAIN: nothing more has happened
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: trust nothing read before.
                for (auto& [key, folder] : folders_) folder.reset_seq = ++event_seq_;
                continue;
            }
            auto watch = watches_.find(event->wd);
            if (watch == watches_.end()) continue;
            Folder& folder = folders_.at(watch->second);
            if (event->mask & IN_IGNORED) {
                watches_.erase(watch);
                folder.wd = -1;
                folder.reset_seq = ++event_seq_;
            } else if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                unwatch_locked(folder);
            } else if (event->len > 0) {
                folder.changes[event->name] = ++event_seq_;
                folder.last_change_seq = event_seq_;
            }
        }
    }
}

namespace {

RecordList make_list(std::vector<RecordPtr> records) {
    auto list = std::make_shared<FolderRecords>();
    list->newest_first.reserve(records.size());
    for (const auto& record : records) list->newest_first.push_back(record.get());
    std::stable_sort(list->newest_first.begin(), list->newest_first.end(),
                     [](const Record* a, const Record* b) { return a->sort_key > b->sort_key; });
    list->records = std::move(records);
    return list;
}

}  // namespace

RecordList RecordCache::records(const fs::path& folder_path) {
    const std::string key = folder_path.string();
    struct stat path_stat {};
    if (::stat(key.c_str(), &path_stat) != 0 || !S_ISDIR(path_stat.st_mode)) {
        std::lock_guard lock(mutex_);
        drop_locked(key);
        return make_list({});
    }
    std::uint64_t list_seq = 0;  // reports up to here are reflected in the listing below
    {
        // The watch comes before the listing, so no change after the listing goes unreported.
        std::lock_guard lock(mutex_);
        Folder& folder = folder_locked(key);
        if (inotify_fd_ >= 0 && folder.wd < 0) watch_locked(key, folder);
        drain_events_locked();
        list_seq = event_seq_;
        if (folder.wd >= 0 && folder.dev == path_stat.st_dev && folder.ino == path_stat.st_ino && folder.snapshot &&
            folder.snapshot_seq >= folder.reset_seq && folder.last_change_seq <= folder.snapshot_seq) {
            return folder.snapshot;  // nothing has happened in the folder since the last answer
        }
    }

    // Listing: names and inodes in directory order, without the lock.
    const std::int64_t listed_at = now_ns();
    DIR* dir = ::opendir(key.c_str());
    if (!dir) {
        std::lock_guard lock(mutex_);
        drop_locked(key);
        return make_list({});
    }
    struct stat dir_stat {};
    ::fstat(::dirfd(dir), &dir_stat);
    std::vector<Listed> listed;
    while (dirent* entry = ::readdir(dir)) {
        if (!ends_with_json(entry->d_name)) continue;
        listed.push_back({entry->d_name, static_cast<std::uint64_t>(entry->d_ino), entry->d_type == DT_REG});
    }
    ::closedir(dir);

    const std::size_t count = listed.size();
    std::vector<RecordPtr> out(count);
    std::vector<char> reused(count, 0);                 // answered from the cache
    std::vector<std::optional<Entry>> previous(count);  // stat mode: compare after a stat
    bool watching = false;
    std::uint64_t check_seq = 0;
    {
        std::lock_guard lock(mutex_);
        drain_events_locked();
        Folder& folder = folder_locked(key);
        watching = folder.wd >= 0 && folder.dev == dir_stat.st_dev && folder.ino == dir_stat.st_ino;
        if (folder.wd >= 0 && !watching) unwatch_locked(folder);  // another folder now has this path
        for (std::size_t i = 0; i < count; ++i) {
            auto it = folder.files.find(listed[i].name);
            if (it == folder.files.end() || it->second.parsed_seq < folder.reset_seq) continue;
            const Entry& entry = it->second;
            if (!entry.watched) {
                previous[i] = entry;
                continue;
            }
            if (!watching || !listed[i].plain || entry.listed_inode != listed[i].inode) continue;
            auto change = folder.changes.find(listed[i].name);
            if (change == folder.changes.end() || change->second <= entry.parsed_seq) {
                out[i] = entry.record;
                reused[i] = 1;
            }
        }
        check_seq = event_seq_;
    }

    // Stat and parse what the cache cannot answer, without the lock.
    std::vector<std::optional<Entry>> fresh(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (reused[i]) continue;
        struct stat st {};
        // Links are followed, as opening the file would; only plain files can hold records.
        if (::stat((folder_path / listed[i].name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        FileKey file_key{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                         to_ns(st.st_mtim), to_ns(st.st_ctim)};
        if (previous[i] && previous[i]->settled && previous[i]->key == file_key) {
            out[i] = previous[i]->record;
            reused[i] = 1;
            continue;
        }
        Entry entry;
        entry.key = file_key;
        entry.listed_inode = listed[i].inode;
        // A file with other names or behind a link can change without an event here.
        entry.watched = watching && listed[i].plain && st.st_nlink == 1;
        entry.settled = file_key.mtime_ns < listed_at - SETTLE_NS && file_key.ctime_ns < listed_at - SETTLE_NS;
        entry.parsed_seq = check_seq;
        entry.record = parse_file(folder_path, listed[i].name);
        out[i] = entry.record;
        fresh[i] = std::move(entry);
    }

    std::vector<RecordPtr> found;
    found.reserve(count);
    for (auto& record : out) {
        if (record) found.push_back(std::move(record));
    }
    RecordList records = make_list(std::move(found));

    {
        std::lock_guard lock(mutex_);
        Folder& folder = folder_locked(key);
        const std::uint64_t pass = ++pass_;
        bool all_watched = watching;
        std::size_t shown = 0;
        for (std::size_t i = 0; i < count; ++i) {
            auto it = folder.files.find(listed[i].name);
            if (reused[i]) {
                if (it == folder.files.end()) continue;  // dropped meanwhile: read again next time
                it->second.pass = pass;
                all_watched = all_watched && it->second.watched;
                ++shown;
                continue;
            }
            if (!fresh[i]) continue;
            if (it == folder.files.end()) {
                it = folder.files.emplace(listed[i].name, Entry{}).first;
            } else if (it->second.parsed_seq > fresh[i]->parsed_seq && it->second.listed_inode == fresh[i]->listed_inode) {
                // Another request read this file later: keep its entry.
                it->second.pass = pass;
                all_watched = all_watched && it->second.watched;
                ++shown;
                continue;
            }
            folder.bytes -= it->second.key.size;
            total_bytes_ -= it->second.key.size;
            it->second = std::move(*fresh[i]);
            it->second.pass = pass;
            folder.bytes += it->second.key.size;
            total_bytes_ += it->second.key.size;
            all_watched = all_watched && it->second.watched;
            ++shown;
        }
        // Files no longer listed leave the cache.
        if (folder.files.size() > shown) {
            for (auto it = folder.files.begin(); it != folder.files.end();) {
                if (it->second.pass == pass) {
                    ++it;
                    continue;
                }
                folder.bytes -= it->second.key.size;
                total_bytes_ -= it->second.key.size;
                it = folder.files.erase(it);
            }
        }
        for (auto it = folder.changes.begin(); it != folder.changes.end();) {
            auto file = folder.files.find(it->first);
            bool answered = file == folder.files.end() || file->second.parsed_seq >= it->second;
            it = answered ? folder.changes.erase(it) : std::next(it);
        }
        // A report read after the listing may concern a file the listing missed: the answer
        // stands only for reports up to the listing.
        if (all_watched && shown == count && list_seq >= folder.snapshot_seq) {
            folder.snapshot = records;
            folder.snapshot_seq = list_seq;
        } else if (!all_watched) {
            folder.snapshot.reset();
        }
        evict_locked(key);
    }
    return records;
}

void RecordCache::evict_locked(const std::string& keep) {
    while (total_bytes_ > max_bytes_ && !lru_.empty() && lru_.back() != keep) drop_locked(lru_.back());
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
