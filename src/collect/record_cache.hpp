// Parsed submission records per activity folder, so that reading back does not parse every
// file on every request, while every answer stays exactly what reading every file would give
// (also after records are edited, added or removed by hand).
//
// The kernel reports every change in a watched folder (inotify: files written, truncated,
// touched, created, removed, renamed; the folder itself removed or moved), and the reports are
// read before each answer. While none came, the last answer stands; after one, the folder is
// listed again (names and inode numbers) and only reported or new files are parsed again.
// Where no report can be relied on (no inotify, a file linked from elsewhere, an entry of
// unknown type) the file is stat'ed on every request and parsed again when its inode, size,
// mtime or ctime (nanoseconds) changed, or while its stamps are too young to show a change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace collect {

// One record file as the read-back answers it.
struct Record {
    std::string filename;
    nlohmann::json value;                    // the stored object plus "_meta"
    std::optional<std::string> activity_id;  // when stored as text
    std::optional<std::string> student_id;   // when stored as text
    std::string sort_key;                    // "_server_timestamp" when text, else ""
};
using RecordPtr = std::shared_ptr<const Record>;
// The records of one folder: in directory order, and by "_server_timestamp" text, newest
// first, records with equal stamps in directory order.
struct FolderRecords {
    std::vector<RecordPtr> records;
    std::vector<const Record*> newest_first;
};
using RecordList = std::shared_ptr<const FolderRecords>;

class RecordCache {
public:
    // Folders are dropped, least recently used first, while the cached files add up to more
    // than `max_bytes` (file sizes on disk). `use_inotify` false: every file is stat'ed.
    explicit RecordCache(std::uint64_t max_bytes = 64ull << 20, bool use_inotify = true);
    ~RecordCache();
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    // The records of every "*.json" file in `folder`. Files that cannot be read, are no valid
    // JSON, or hold no object are left out. Empty when there is no folder.
    RecordList records(const std::filesystem::path& folder);

    std::uint64_t cached_bytes() const;
    std::size_t cached_folders() const;

private:
    struct FileKey {
        std::uint64_t inode = 0;
        std::uint64_t size = 0;
        std::int64_t mtime_ns = 0;
        std::int64_t ctime_ns = 0;
        bool operator==(const FileKey&) const = default;
    };
    struct Entry {
        FileKey key;
        std::uint64_t listed_inode = 0;  // as the directory listing gives it
        bool watched = false;       // its changes reach us as events
        bool settled = false;       // stat mode: stamps old enough to show any later change
        std::uint64_t parsed_seq = 0;  // event sequence number when its parse began
        RecordPtr record;           // null: the file holds no record
        std::uint64_t pass = 0;     // the last listing that showed it
    };
    struct Listed {
        std::string name;
        std::uint64_t inode = 0;
        bool plain = false;  // a regular file by its directory entry
    };
    struct Folder {
        int wd = -1;  // inotify watch, -1: none
        dev_t dev = 0;
        ino_t ino = 0;
        std::uint64_t reset_seq = 0;  // entries parsed before this are not trusted
        std::unordered_map<std::string, Entry> files;
        std::unordered_map<std::string, std::uint64_t> changes;  // name → sequence of its last event
        std::uint64_t last_change_seq = 0;                        // of any event in the folder
        // The last answer while every file was watched: valid while no event came after
        // `snapshot_seq`.
        RecordList snapshot;
        std::uint64_t snapshot_seq = 0;
        std::uint64_t bytes = 0;
        std::list<std::string>::iterator lru;
    };
    Folder& folder_locked(const std::string& key);
    void watch_locked(const std::string& key, Folder& folder);
    void unwatch_locked(Folder& folder);
    void drop_locked(const std::string& key);
    void drain_events_locked();
    void evict_locked(const std::string& keep);
    RecordPtr parse_file(const std::filesystem::path& folder, const std::string& name) const;

    std::uint64_t max_bytes_;
    int inotify_fd_ = -1;
    mutable std::mutex mutex_;
    std::uint64_t event_seq_ = 1;
    std::uint64_t pass_ = 0;
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<int, std::string> watches_;  // watch → folder key
    std::list<std::string> lru_;                    // most recently used first
    std::uint64_t total_bytes_ = 0;
};

}  // namespace collect
