// Per-teacher data ("assignments", "submissions"), cached from first use and written by the
// auto-save worker within a minute of a change (and once more when the process stops).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "store/account_store.hpp"
#include "util/periodic_worker.hpp"

namespace store {

class TeacherDataStore {
public:
    TeacherDataStore(AccountStore& accounts, util::Log& log);
    ~TeacherDataStore();  // stops the worker

    ojson load_teacher_data_to_memory(const std::string& username);
    ojson get_teacher_data(const std::string& username);
    void update_teacher_data(const std::string& username, ojson new_data);
    bool save_teacher_data_to_disk(const std::string& username, const ojson& data);
    bool manual_save_teacher(const std::string& username);
    static ojson get_empty_teacher_data(const std::string& username);
    std::pair<bool, std::string> export_teacher_data(const std::string& username);
    Result import_teacher_data(const std::string& username, const std::filesystem::path& backup_file);
    ojson get_all_teachers_data();

    // One auto-save pass: saves every changed teacher (the worker calls it every 60 s).
    void save_modified();
    void start_auto_save(std::chrono::seconds interval = std::chrono::seconds(60));
    void stop_auto_save();  // joins the worker; does not save

private:
    const ojson& load_locked(const std::string& username);

    AccountStore& accounts_;
    util::Log& log_;
    std::mutex data_lock_;
    std::map<std::string, ojson> teacher_data_cache_;
    std::map<std::string, bool> data_modified_;
    util::PeriodicWorker auto_save_worker_;
};

}  // namespace store
