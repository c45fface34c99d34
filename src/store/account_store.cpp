/*
 * Keeps all teacher accounts in one JSON file holding teachers, students and classes lists, seeded
 * with a single teacher account on first use. Every read reloads the file. Each change takes the
 * store's recursive mutex, then loads, edits and saves the whole document, so the lock covers the
 * span between load and save. Nested calls, such as make_admin into create_teacher_account, can
 * take the lock again. Creating or deleting an account also creates or removes per-teacher
 * folders, vetted by folder_inside.
 */
#include "store/account_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "auth/passwords.hpp"
#include "store/teacher_data.hpp"
#include "util/json_file.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace store {

namespace fs = std::filesystem;

namespace {

// Only string values match, so a number stored under the key never equals a username or key.
bool text_equals(const ojson& record, const char* key, const std::string& value) {
    if (!record.is_object()) return false;
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// A missing or non-string value yields the fallback, so a record without "role" reads as whatever
// fallback the caller passes.
std::string text_or(const ojson& record, const char* key, const std::string& fallback) {
    if (!record.is_object()) return fallback;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The store's teacher list; a store without one fails the operations that need it.
ojson& teachers_of(ojson& accounts_data) {
    // The throw unwinds through the teacher operations, including those holding the mutex, which
    // lock_guard then releases.
    if (!accounts_data.is_object() || !accounts_data.contains("teachers") || !accounts_data["teachers"].is_array()) {
        throw std::runtime_error("账号数据缺少 teachers 列表");
    }
    return accounts_data["teachers"];
}

// Appends to the whole file name: accounts.json with ".tmp" gives accounts.json.tmp, whereas
// replace_extension would give accounts.tmp.
fs::path with_suffix(const fs::path& path, const std::string& suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

// save_accounts' body; load_accounts writes the seed through it as well.
bool write_accounts(const fs::path& file, std::recursive_mutex& accounts_lock, util::Log& log,
                    const ojson& accounts_data) {
    // The mutex is recursive, so this lock can be taken again by methods that already hold it
    // around their load, edit and save.
    std::lock_guard lock(accounts_lock);
    try {
        // Any exception from writing is logged and turned into false; callers then report their
        // own message.
        util::write_json_file(file, accounts_data, with_suffix(file, ".tmp"));
        return true;
    } catch (const std::exception& e) {
        log.line(std::string("❌ 保存账号数据失败: ") + e.what());
        return false;
    }
}

}  // namespace

AccountStore::AccountStore(const app::Paths& paths, util::Log& log, std::string initial_password)
    : paths_(paths), log_(log), initial_password_(std::move(initial_password)) {}

void AccountStore::ensure_directories() const {
    for (const auto& folder : {paths_.data_folder, paths_.shared_data_dir, paths_.template_attachment_folder,
                               paths_.template_folder, paths_.teach_folder}) {
        fs::create_directories(folder);
    }
}

fs::path AccountStore::get_teacher_data_dir(const std::string& username) const {
    return paths_.data_folder / ("teacher_" + username);
}

fs::path AccountStore::get_teacher_data_file(const std::string& username, const std::string& data_type) const {
    return get_teacher_data_dir(username) / (data_type + ".json");
}

fs::path AccountStore::get_shared_data_file(const std::string& data_type) const {
    return paths_.shared_data_dir / (data_type + ".json");
}

std::optional<fs::path> AccountStore::folder_inside(const fs::path& parent, const std::string& name) {
    // The three-character string spells out the NUL explicitly, since a plain literal would end
    // before it. Names holding "/", "\" or NUL, and the names "." and "..", are refused.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        return std::nullopt;
    }
    fs::path folder = parent / name;
    // Resolved, so that a link planted inside the parent cannot lead elsewhere.
    std::error_code error;
    // weakly_canonical follows a link named `name`, so the parent comparison below fails when
    // parent/name points elsewhere. A name that does not exist yet resolves lexically and passes.
    fs::path resolved = fs::weakly_canonical(folder, error);
    if (error) return std::nullopt;
    fs::path resolved_parent = fs::weakly_canonical(parent, error);
    if (error || resolved.parent_path() != resolved_parent) return std::nullopt;
    // The unresolved path is returned; the caller creates or removes it.
    return folder;
}

ojson AccountStore::load_accounts() const {
    const fs::path& file = paths_.accounts_file;
    std::string text;
    try {
        // Failures to create the folders land in the catch below and surface as StoreError.
        ensure_directories();
        std::error_code error;
        bool present = fs::exists(file, error);
        if (error) throw fs::filesystem_error("无法访问账号文件", file, error);
        if (!present) {
            // Checked again under the lock, so a change saved meanwhile is never seeded over.
            std::lock_guard lock(mutex_);
            // Second test, now under the lock. The seed is returned as built, without reading the
            // file back.
            if (!fs::exists(file)) {
                ojson seed = get_empty_accounts_data();
                write_accounts(file, mutex_, log_, seed);
                return seed;
            }
        }
        text = util::read_file(file);
        if (!util::is_valid_utf8(text)) throw std::runtime_error("账号文件不是有效的 UTF-8 文本");
    } catch (const std::exception& e) {
        log_.line(std::string("❌ 加载账号数据失败: ") + e.what());
        // Access errors, read errors and invalid UTF-8 are each logged once and rethrown as
        // StoreError.
        throw StoreError(e.what());
    }
    try {
        return util::parse_json(text);
    } catch (const nlohmann::json::exception& e) {
        log_.line(std::string("❌ CRITICAL: accounts.json 文件损坏，无法解析 JSON: ") + e.what());
        // Keep the damaged file for repair; it is never overwritten or re-seeded.
        fs::path copy = with_suffix(file, ".corrupted." + util::now_formatted("%Y%m%d%H%M%S"));
        try {
            fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
            fs::last_write_time(copy, fs::last_write_time(file));
            log_.line("📁 已备份损坏文件至: " + copy.string());
        } catch (const std::exception& copy_error) {
            log_.line(std::string("❌ 备份失败: ") + copy_error.what());
        }
        // No seed is written here, so the next load fails the same way until the file is repaired.
        throw StoreError(e.what());
    }
}

bool AccountStore::save_accounts(const ojson& accounts_data) {
    return write_accounts(paths_.accounts_file, mutex_, log_, accounts_data);
}

ojson AccountStore::get_empty_accounts_data() const {
    ojson teach = ojson::object();
    teach["username"] = "teach";
    teach["name"] = "教师";
    // Only the hash of the initial password is stored in the seed record.
    teach["password"] = auth::hash_password(initial_password_);
    teach["role"] = "teacher";
    teach["phone"] = "";
    teach["subject"] = "语文";
    teach["organization"] = "";
    teach["user_key"] = "";
    ojson data = ojson::object();
    data["teachers"] = ojson::array({teach});
    data["students"] = ojson::array();
    data["classes"] = ojson::array();
    return data;
}

ojson AccountStore::load_teachers() const {
    ojson data = load_accounts();
    ojson out = ojson::object();
    out["teachers"] = teachers_of(data);
    return out;
}

bool AccountStore::save_teachers(const ojson& teachers_data) {
    // The lock spans load and save, so a concurrent change through this store is not overwritten.
    // at throws when the argument has no "teachers" key.
    std::lock_guard lock(mutex_);
    ojson data = load_accounts();
    teachers_of(data) = teachers_data.at("teachers");
    return save_accounts(data);
}

ojson AccountStore::get_all_teachers() const {
    ojson data = load_accounts();
    return teachers_of(data);
}

std::optional<ojson> AccountStore::get_teacher_info(const std::string& username) const {
    // Each lookup reloads the whole file, and the first match wins if usernames repeat.
    for (const auto& record : get_all_teachers()) {
        if (text_equals(record, "username", username)) return record;
    }
    return std::nullopt;
}

std::string AccountStore::get_teacher_name_by_username(const std::string& username) const {
    auto record = get_teacher_info(username);
    if (!record) return username;
    auto it = record->find("name");
    if (it == record->end()) return username;
    // A non-string name is returned as its JSON text, e.g. 42 becomes "42".
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<ojson> AccountStore::find_teacher_by_user_key(const std::string& user_key) const {
    // Blank keys never match, because records such as the seed account hold "" when no key is set.
    if (user_key.empty()) return std::nullopt;
    for (const auto& record : get_all_teachers()) {
        if (text_equals(record, "user_key", user_key)) return record;
    }
    return std::nullopt;
}

Result AccountStore::create_teacher_account(const std::string& username, const std::string& password,
                                            const std::string& name, const std::string& phone,
                                            const std::string& role, const std::string& subject,
                                            const std::string& email, const std::string& organization,
                                            const std::string& user_key) {
    std::lock_guard lock(mutex_);
    ojson data = load_accounts();
    ojson& teachers = teachers_of(data);
    for (const auto& record : teachers) {
        // Usernames must always be unique. Email and phone are checked only when given, since many
        // records hold empty ones.
        if (text_equals(record, "username", username)) return {false, "用户名已存在"};
    }
    if (!email.empty()) {
        for (const auto& record : teachers) {
            if (text_equals(record, "email", email)) return {false, "邮箱已被注册"};
        }
    }
    if (!phone.empty()) {
        for (const auto& record : teachers) {
            if (text_equals(record, "phone", phone)) return {false, "手机号已被注册"};
        }
    }

    ojson record = ojson::object();
    record["username"] = username;
    record["password"] = auth::hash_password(password);
    record["name"] = name.empty() ? username : name;
    record["phone"] = phone;
    record["email"] = email;
    record["role"] = role;
    record["subject"] = subject;
    record["organization"] = organization;
    record["user_key"] = user_key;
    record["createdAt"] = util::now_iso();
    record["updatedAt"] = util::now_iso();
    teachers.push_back(std::move(record));
    // The record is saved before any folder is made, so a failed save leaves no folders behind.
    if (!save_accounts(data)) return {false, "保存账号数据失败"};

    // The account stands from here on; folder errors are reported after it.
    try {
        // A username that folder_inside rejects gets no folders and no error, and the account
        // still stands.
        if (auto folder = folder_inside(paths_.data_folder, "teacher_" + username)) fs::create_directories(*folder);
        if (auto site = folder_inside(paths_.template_folder, username)) fs::create_directories(*site);
    } catch (const std::exception& e) {
        return {false, std::string("创建教师目录失败: ") + e.what()};
    }
    // When teacher_data_ is unset, no initial teacher data file is written.
    if (teacher_data_) teacher_data_->save_teacher_data_to_disk(username, TeacherDataStore::get_empty_teacher_data(username));
    return {true, "教师账号创建成功"};
}

Result AccountStore::update_teacher_info(const std::string& username, const ojson& update_data) {
    std::lock_guard lock(mutex_);
    ojson data = load_accounts();
    for (auto& record : teachers_of(data)) {
        if (!text_equals(record, "username", username)) continue;
        // Only these six fields change here; username, password, role and createdAt are kept. A
        // non-object update_data changes nothing but updatedAt.
        for (const char* key : {"name", "phone", "email", "subject", "organization", "user_key"}) {
            if (update_data.is_object() && update_data.contains(key)) record[key] = update_data[key];
        }
        record["updatedAt"] = util::now_iso();
        if (!save_accounts(data)) return {false, "保存账号数据失败"};
        return {true, "教师信息更新成功"};
    }
    return {false, "教师不存在"};
}

Result AccountStore::delete_teacher(const std::string& username) {
    std::lock_guard lock(mutex_);
    ojson data = load_accounts();
    ojson& teachers = teachers_of(data);
    ojson kept = ojson::array();
    // Every record with the username is dropped, duplicates included. An unchanged count means
    // none matched.
    for (auto& record : teachers) {
        if (!text_equals(record, "username", username)) kept.push_back(std::move(record));
    }
    if (kept.size() == teachers.size()) return {false, "教师账号不存在"};
    teachers = std::move(kept);
    if (!save_accounts(data)) return {false, "保存账号数据失败"};

    try {
        auto folder = folder_inside(paths_.data_folder, "teacher_" + username);
        // Only the data folder is removed; the site folder under template_folder is left in place.
        if (folder && fs::exists(*folder)) {
            fs::remove_all(*folder);
            log_.line("🗑️ 删除教师数据目录: " + folder->string());
        }
    } catch (const std::exception& e) {
        return {false, std::string("删除教师数据目录失败: ") + e.what()};
    }
    return {true, "教师账号删除成功"};
}

ojson AccountStore::get_teachers_by_subject(const std::string& subject) const {
    ojson out = ojson::array();
    for (const auto& record : get_all_teachers()) {
        // A record without a string role counts as a teacher, while admins are left out.
        if (text_equals(record, "subject", subject) && text_or(record, "role", "teacher") == "teacher") {
            out.push_back(record);
        }
    }
    return out;
}

std::vector<std::string> AccountStore::get_all_subjects() const {
    std::set<std::string> subjects;  // byte order of UTF-8 is code point order
    for (const auto& record : get_all_teachers()) {
        std::string subject = text_or(record, "subject", "");
        if (!subject.empty()) subjects.insert(subject);
    }
    return {subjects.begin(), subjects.end()};
}

Result AccountStore::make_admin(const std::string& username, const std::string& password) {
    if (username.empty()) return {false, "用户名不能为空"};
    if (password.empty()) return {false, "密码不能为空"};
    // Validated before taking the lock, using the same rule that create_teacher_account later
    // applies when making the folders.
    if (!folder_inside(paths_.template_folder, username)) {
        return {false, "用户名不能是 \".\" 或 \"..\"，也不能包含 \"/\" 或 \"\\\""};
    }
    std::lock_guard lock(mutex_);
    ojson data = load_accounts();
    for (auto& record : teachers_of(data)) {
        if (!text_equals(record, "username", username)) continue;
        record["role"] = "admin";
        record["password"] = auth::hash_password(password);
        record["updatedAt"] = util::now_iso();
        if (!save_accounts(data)) return {false, "保存账号数据失败"};
        return {true, "已将账号 " + username + " 设为管理员并更新密码"};
    }
    // No record matched, so create_teacher_account takes the recursive mutex again. Its failure
    // message is passed through unchanged.
    Result created = create_teacher_account(username, password, "", "", "admin");
    if (!created.success) return created;
    return {true, "已创建管理员账号 " + username};
}

std::string resolve_initial_password(const app::Paths& paths, const std::string& configured, util::Log& log) {
    // Sources are tried in order: a configured password, then a non-empty saved file, then a fresh
    // random password that is saved for the next start.
    if (!configured.empty()) return configured;
    fs::path file = paths.secrets_folder / "initial_password.txt";
    if (fs::exists(file)) {
        std::string kept = util::trim(util::read_file(file));
        if (!kept.empty()) {
            log.line("🔑 INITIAL_PASSWORD 未设置，使用已保存的初始密码: " + file.string());
            return kept;
        }
    }

    if (sodium_init() < 0) throw std::runtime_error("libsodium 初始化失败");
    // No look-alike characters (0/O, 1/l/I): the password is read off a screen and typed.
    static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::string password;
    // sizeof counts the terminating NUL, hence the minus one. randombytes_uniform picks each index
    // without modulo bias.
    for (int i = 0; i < 16; ++i) password.push_back(alphabet[randombytes_uniform(sizeof alphabet - 1)]);

    fs::create_directories(paths.secrets_folder);
    // The folder becomes owner-only (0700) whatever mode it was created with.
    fs::permissions(paths.secrets_folder, fs::perms::owner_all, fs::perm_options::replace);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("无法写入初始密码文件 " + file.string() + ": " + std::strerror(errno));
    std::string content = password + "\n";
    // fchmod is applied again because the mode given to open takes effect only when the file is
    // created; an existing file would keep its old mode. write must report every byte, and fsync
    // must succeed.
    bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              ::fsync(fd) == 0;
    // errno is saved before close, which could overwrite it.
    int saved_errno = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("无法写入初始密码文件 " + file.string() + ": " + std::strerror(saved_errno));
    log.line("🔑 INITIAL_PASSWORD 未设置，已生成初始密码并保存在: " + file.string() + "（仅所有者可读）");
    return password;
}

}  // namespace store
