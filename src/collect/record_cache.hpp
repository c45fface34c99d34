// Parsed submission records per activity folder, so that reading back does not parse every
// file on every request. Each request still lists the folder and stats every file; a file is
// parsed again when its name, inode, size, mtime or ctime (nanoseconds) changed, or when it
// changed too recently for its time stamps to tell a later change apart. So an answer is always
// what reading every file would give, also after records are edited, added or removed by hand.
#pragma once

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

class RecordCache {
public:
    // Folders are dropped, least recently used first, while the cached files add up to more
    // than `max_bytes` (file sizes on disk).
    explicit RecordCache(std::uint64_t max_bytes = 64ull << 20);
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    // The records of every "*.json" file in `folder`, in directory order. Files that cannot be
    // read, are no valid JSON, or hold no object are left out. Empty when there is no folder.
    std::vector<RecordPtr> records(const std::filesystem::path& folder);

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
        bool settled = false;  // time stamps old enough to show any later change
        RecordPtr record;      // null: the file holds no record
    };
    struct Folder {
        std::unordered_map<std::string, Entry> files;
        std::uint64_t bytes = 0;
        std::list<std::string>::iterator lru;
    };
    struct Listed {
        std::string name;
        FileKey key;
    };

    static std::optional<std::vector<Listed>> list_folder(const std::filesystem::path& folder);
    static RecordPtr parse_file(const std::filesystem::path& folder, const std::string& name);
    void evict_locked(const std::string& keep);

    std::uint64_t max_bytes_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Folder> folders_;
    std::list<std::string> lru_;  // most recently used first
    std::uint64_t total_bytes_ = 0;
};

}  // namespace collect
