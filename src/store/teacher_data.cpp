/*
 * Caches each teacher's record, an object with "assignments" and "submissions" arrays, keyed by
 * user name, with a per-user flag in data_modified_. Reads fill the cache lazily through
 * load_locked; update_teacher_data only replaces the cached record and sets its flag;
 * save_modified (the worker's pass) and manual_save_teacher copy a record under data_lock_, clear
 * its flag, write outside the lock and set the flag again if the write fails. data_lock_ is not
 * recursive, so code holding it calls load_locked rather than the public loaders.
 */
#include "store/teacher_data.hpp"

#include <vector>

#include "util/json_file.hpp"
#include "util/time_format.hpp"

namespace store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDataTypes[] = {"assignments", "submissions"};

}  // namespace

TeacherDataStore::TeacherDataStore(AccountStore& accounts, util::Log& log) : accounts_(accounts), log_(log) {}

TeacherDataStore::~TeacherDataStore() { stop_auto_save(); }

// The user name is not used; every teacher starts with the same two empty arrays.
ojson TeacherDataStore::get_empty_teacher_data(const std::string&) {
    ojson data = ojson::object();
    data["assignments"] = ojson::array();
    data["submissions"] = ojson::array();
    return data;
}

ojson TeacherDataStore::load_teacher_data_to_memory(const std::string& username) {
    std::lock_guard lock(data_lock_);
    return load_locked(username);
}

// Runs under data_lock_ (file reads and the first writes included); gives the cached record.
const ojson& TeacherDataStore::load_locked(const std::string& username) {
    auto cached = teacher_data_cache_.find(username);
    if (cached != teacher_data_cache_.end()) return cached->second;

    fs::path folder = accounts_.get_teacher_data_dir(username);
    log_.line("📂 加载教师数据: " + username + ", 目录: " + folder.string());
    ojson data = get_empty_teacher_data(username);
    // A user name that folder_inside rejects skips every disk step: the empty record is cached and
    // nothing is created or read.
    if (AccountStore::folder_inside(accounts_.paths().data_folder, "teacher_" + username)) {
        try {
            // A first-time teacher gets the folder plus both files as empty arrays, so later loads
            // find them.
            if (!fs::exists(folder)) {
                fs::create_directories(folder);
                for (const char* key : kDataTypes) {
                    util::write_json_file(accounts_.get_teacher_data_file(username, key), ojson::array());
                }
                log_.line("✅ 创建新的教师数据目录: " + folder.string());
            } else {
                for (const char* key : kDataTypes) {
                    fs::path file = accounts_.get_teacher_data_file(username, key);
                    if (!fs::exists(file)) continue;
                    // An unreadable file loads as empty; the next save replaces it.
                    try {
                        ojson value = util::parse_json(util::read_file(file));
                        // A file holding anything but an array leaves that key as the empty array.
                        if (value.is_array()) data[key] = std::move(value);
                        log_.line(std::string("✅ 加载 ") + key + ": " + std::to_string(data[key].size()) + " 条记录");
                    } catch (const std::exception&) {
                    }
                }
            }
            log_.line("✅ 成功加载教师 " + username + " 的数据到内存");
        } catch (const std::exception& e) {
            log_.line("❌ 加载教师 " + username + " 数据失败: " + e.what());
            // Any filesystem error, such as a failed folder creation, discards what was read so
            // far and caches the empty record.
            data = get_empty_teacher_data(username);
        }
    }
    data_modified_[username] = false;
    return teacher_data_cache_.emplace(username, std::move(data)).first->second;
}

ojson TeacherDataStore::get_teacher_data(const std::string& username) {
    std::lock_guard lock(data_lock_);
    return load_locked(username);
}

// Replaces the whole record without merging or loading it first; it reaches disk only at the next
// save_modified pass or manual save.
void TeacherDataStore::update_teacher_data(const std::string& username, ojson new_data) {
    std::lock_guard lock(data_lock_);
    teacher_data_cache_[username] = std::move(new_data);
    data_modified_[username] = true;
}

// Takes no lock: callers hand in a copy taken under data_lock_. Keys absent from data leave their
// files untouched, and non-object data writes nothing yet still returns true.
bool TeacherDataStore::save_teacher_data_to_disk(const std::string& username, const ojson& data) {
    try {
        auto folder = AccountStore::folder_inside(accounts_.paths().data_folder, "teacher_" + username);
        if (!folder) throw std::runtime_error("用户名不能用作文件夹名");
        fs::create_directories(*folder);
        for (const char* key : kDataTypes) {
            if (!data.is_object() || !data.contains(key)) continue;
            util::write_json_file(accounts_.get_teacher_data_file(username, key), data[key]);
            log_.line(std::string("✅ 保存 ") + key + " 数据: " + std::to_string(data[key].size()) + " 条记录");
        }
        log_.line("💾 教师 " + username + " 数据已成功保存到磁盘");
        return true;
    } catch (const std::exception& e) {
        log_.line("❌ 保存教师 " + username + " 数据到磁盘失败: " + e.what());
        return false;
    }
}

bool TeacherDataStore::manual_save_teacher(const std::string& username) {
    ojson copy;
    {
        std::lock_guard lock(data_lock_);
        auto cached = teacher_data_cache_.find(username);
        if (cached == teacher_data_cache_.end()) {
            log_.line("❌ 教师 " + username + " 没有数据可保存");
            return false;
        }
        copy = cached->second;
        // Cleared before the write, so an update_teacher_data that lands during the write sets the
        // flag again and is saved on a later pass.
        data_modified_[username] = false;
    }
    if (save_teacher_data_to_disk(username, copy)) {
        log_.line("💾 教师 " + username + " 手动保存完成");
        return true;
    }
    log_.line("❌ 教师 " + username + " 手动保存失败");
    std::lock_guard lock(data_lock_);
    data_modified_[username] = true;
    return false;
}

std::pair<bool, std::string> TeacherDataStore::export_teacher_data(const std::string& username) {
    try {
        ojson data = get_teacher_data(username);
        // The name has the form backup_<username>_<YYYYMMDD_HHMMSS>.json, written directly inside
        // the data folder; on success the second value is its path, otherwise the error text.
        std::string name = "backup_" + username + "_" + util::now_formatted("%Y%m%d_%H%M%S") + ".json";
        auto file = AccountStore::folder_inside(accounts_.paths().data_folder, name);
        if (!file) throw std::runtime_error("用户名不能用作文件名");
        util::write_json_file(*file, data);
        return {true, file->string()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

// A read failure falls to the outer catch, while a parse error, including the byte-order-mark
// rejection in parse_json, gets its own message. Missing keys are added as empty arrays and extra
// keys are kept, so {"assignments": [...]} imports with "submissions": []. The manual save's
// result does not change the returned value.
Result TeacherDataStore::import_teacher_data(const std::string& username, const fs::path& backup_file) {
    try {
        std::string text = util::read_file(backup_file);
        ojson data;
        try {
            data = util::parse_json(text);
        } catch (const nlohmann::json::parse_error&) {
            return {false, "备份文件格式错误"};
        }
        if (!data.is_object()) return {false, "导入的数据格式不正确"};
        for (const char* key : kDataTypes) {
            if (!data.contains(key)) data[key] = ojson::array();
        }
        update_teacher_data(username, std::move(data));
        manual_save_teacher(username);
        return {true, "数据导入成功"};
    } catch (const std::exception& e) {
        return {false, std::string("导入失败: ") + e.what()};
    }
}

ojson TeacherDataStore::get_all_teachers_data() {
    ojson out = ojson::object();
    for (const auto& record : accounts_.get_all_teachers()) {
        if (!record.is_object() || !record.contains("username") || !record["username"].is_string()) continue;
        // A record with no role counts as a teacher; any other role is skipped.
        ojson role = record.contains("role") ? record["role"] : ojson("teacher");
        if (role != "teacher") continue;
        std::string username = record["username"].get<std::string>();
        ojson info = record;
        info.erase("password");  // a password hash never leaves the store
        ojson entry = ojson::object();
        entry["info"] = std::move(info);
        // Loads each listed teacher into the cache as a side effect.
        entry["data"] = load_teacher_data_to_memory(username);
        out[username] = std::move(entry);
    }
    return out;
}

void TeacherDataStore::save_modified() {
    std::vector<std::string> changed;
    {
        std::lock_guard lock(data_lock_);
        for (const auto& [username, modified] : data_modified_) {
            if (modified && teacher_data_cache_.count(username)) changed.push_back(username);
        }
    }
    for (const auto& username : changed) {
        ojson copy;
        {
            std::lock_guard lock(data_lock_);
            copy = teacher_data_cache_[username];
            data_modified_[username] = false;
        }
        // Written outside the lock: handlers keep changing the cache meanwhile.
        if (save_teacher_data_to_disk(username, copy)) {
            log_.line("🔄 教师 " + username + " 自动保存完成");
        } else {
            log_.line("❌ 教师 " + username + " 自动保存失败");
            std::lock_guard lock(data_lock_);
            data_modified_[username] = true;
        }
    }
}

void TeacherDataStore::start_auto_save(std::chrono::seconds interval) {
    // The handler keeps an exception from a pass from leaving the worker's thread; the start line
    // is logged only when the worker reports it started.
    const bool started = auto_save_worker_.start(interval, [this] {
        try {
            save_modified();
        } catch (const std::exception& e) {
            log_.line(std::string("❌ 自动保存异常: ") + e.what());
        }
    });
    if (started) log_.line("🔄 自动保存线程已启动 (每1分钟检查一次)");
}

void TeacherDataStore::stop_auto_save() { auto_save_worker_.stop(); }

}  // namespace store
