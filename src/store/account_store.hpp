// accounts.json: teachers, students and classes. No cache: every operation reads the file
// afresh and every change rewrites it whole (atomically), under the re-entrant accounts lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/settings.hpp"
#include "util/log.hpp"

namespace store {

using ojson = nlohmann::ordered_json;

struct Result {
    bool success = false;
    std::string message;
};

// The account store cannot be read or parsed.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TeacherDataStore;

class AccountStore {
public:
    AccountStore(const app::Paths& paths, util::Log& log, std::string initial_password);

    // INITIAL_PASSWORD as resolved at start (the setting, or the generated one).
    const std::string& initial_password() const { return initial_password_; }
    const app::Paths& paths() const { return paths_; }
    // accounts_lock: held by every change from its read to its write.
    std::recursive_mutex& mutex() { return mutex_; }
    // Teacher data files are written through this store when an account is created.
    void attach_teacher_data(TeacherDataStore* teacher_data) { teacher_data_ = teacher_data; }

    void ensure_directories() const;
    std::filesystem::path get_teacher_data_dir(const std::string& username) const;
    std::filesystem::path get_teacher_data_file(const std::string& username, const std::string& data_type) const;
    std::filesystem::path get_shared_data_file(const std::string& data_type) const;
    // The folder named by a user name when it lies directly inside `parent`; nullopt otherwise
    // ("/", "\", "." or ".." in the name).
    static std::optional<std::filesystem::path> folder_inside(const std::filesystem::path& parent,
                                                              const std::string& name);

    ojson load_accounts() const;  // throws StoreError
    bool save_accounts(const ojson& accounts_data);
    ojson get_empty_accounts_data() const;
    ojson load_teachers() const;
    bool save_teachers(const ojson& teachers_data);
    ojson get_all_teachers() const;
    std::optional<ojson> get_teacher_info(const std::string& username) const;
    std::string get_teacher_name_by_username(const std::string& username) const;
    std::optional<ojson> find_teacher_by_user_key(const std::string& user_key) const;
    Result create_teacher_account(const std::string& username, const std::string& password,
                                  const std::string& name = "", const std::string& phone = "",
                                  const std::string& role = "teacher", const std::string& subject = "",
                                  const std::string& email = "", const std::string& organization = "",
                                  const std::string& user_key = "");
    Result update_teacher_info(const std::string& username, const ojson& update_data);
    Result delete_teacher(const std::string& username);
    ojson get_teachers_by_subject(const std::string& subject) const;
    std::vector<std::string> get_all_subjects() const;
    // Makes the account an administrator (creating or promoting it) with this password.
    Result make_admin(const std::string& username, const std::string& password);

private:
    app::Paths paths_;
    util::Log& log_;
    std::string initial_password_;
    TeacherDataStore* teacher_data_ = nullptr;
    mutable std::recursive_mutex mutex_;
};

// INITIAL_PASSWORD unset or empty: a random password made once and kept in
// secrets/initial_password.txt (owner-only). Prints where it is, never the password.
std::string resolve_initial_password(const app::Paths& paths, const std::string& configured, util::Log& log);

}  // namespace store
