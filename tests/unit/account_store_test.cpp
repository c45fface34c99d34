/*
 * Unit tests for store::AccountStore and store::resolve_initial_password, each run against a fresh
 * store_test::Home temporary program folder with its own paths and log. The fixture links the
 * account store to a TeacherDataStore, so teacher creation and deletion can be checked against
 * per-teacher data folders. Tests call load, save, create, update, delete, lookup and make_admin,
 * then inspect the bytes on disk, the folders created and the logged text. Several tests also
 * prove that plain passwords appear in neither the file nor the log. Damaged, non-UTF-8,
 * concurrent and failed-save cases check that the store never reseeds or loses records.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include "auth/passwords.hpp"
#include "store/account_store.hpp"
#include "store/teacher_data.hpp"
#include "store_fixture.hpp"
#include "util/json_file.hpp"

namespace {

namespace fs = std::filesystem;
using store::ojson;
using store_test::logged;
using store_test::read_bytes;
using store_test::write_bytes;

// Initial password for every fixture store; tests search the log and file for it to show it is
// only kept hashed.
const std::string kInitial = "init-Pass-42";

// Members construct in declaration order, so `accounts` exists before `teacher_data`, which is
// built from it.
struct AccountStoreTest : ::testing::Test {
    store_test::Home home;
    store::AccountStore accounts{home.paths, home.log, kInitial};
    store::TeacherDataStore teacher_data{accounts, home.log};

    AccountStoreTest() { accounts.attach_teacher_data(&teacher_data); }

    // Returns the record, or an empty ojson after a non-fatal failure. A missing teacher fails the
    // test but the following checks still run.
    ojson teacher(const std::string& username) {
        auto record = accounts.get_teacher_info(username);
        EXPECT_TRUE(record.has_value()) << username;
        return record.value_or(ojson());
    }
};

// With no file on disk, the first load must create it with exactly one seeded teacher and empty
// student and class lists.
TEST_F(AccountStoreTest, MissingStoreIsSeededWithHashedInitialPassword) {
    // The parse comparison shows the written file holds exactly what load_accounts returned.
    ojson data = accounts.load_accounts();
    ASSERT_TRUE(fs::exists(home.paths.accounts_file));
    EXPECT_EQ(util::parse_json(read_bytes(home.paths.accounts_file)), data);

    // items() yields keys in stored order, so comparing with a vector checks key order as well as
    // key names.
    std::vector<std::string> keys;
    for (auto& [key, value] : data.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"teachers", "students", "classes"}));
    ASSERT_EQ(data["teachers"].size(), 1u);
    const ojson& teach = data["teachers"][0];
    std::vector<std::string> record_keys;
    for (auto& [key, value] : teach.items()) record_keys.push_back(key);
    EXPECT_EQ(record_keys, (std::vector<std::string>{"username", "name", "password", "role", "phone", "subject",
                                                     "organization", "user_key"}));
    EXPECT_EQ(teach["username"], "teach");
    EXPECT_EQ(teach["name"], "教师");
    EXPECT_EQ(teach["role"], "teacher");
    EXPECT_EQ(teach["subject"], "语文");
    // needs_upgrade false means the seeded hash is already in the form verify_password prefers.
    auto check = auth::verify_password(kInitial, teach["password"].get<std::string>());
    EXPECT_TRUE(check.matches);
    EXPECT_FALSE(check.needs_upgrade);
    EXPECT_TRUE(data["students"].empty());
    EXPECT_TRUE(data["classes"].empty());

    // Seeding also creates the shared data folder, the template attachments folder and the default
    // teacher's template folder.
    for (auto folder : {"data/shared", "uploads/template_attachments", "templates/teach"}) {
        EXPECT_TRUE(fs::is_directory(home.folder.path() / folder)) << folder;
    }
    std::string log = logged(home.log);
    EXPECT_EQ(log.find(kInitial), std::string::npos);
    EXPECT_EQ(read_bytes(home.paths.accounts_file).find(kInitial), std::string::npos);
}

// A load followed by an unchanged save must reproduce the file byte for byte. That covers
// two-space indentation, the stored key order (classes before students), unknown keys such as
// x-custom and extra, a plain-text password, and non-ASCII text.
TEST_F(AccountStoreTest, FileFormatIsExactAndKeepsOrderAndUnknownKeys) {
    const std::string original =
        "{\n"
        "  \"teachers\": [\n"
        "    {\n"
        "      \"username\": \"wang\",\n"
        "      \"password\": \"plain\",\n"
        "      \"name\": \"王老师\",\n"
        "      \"x-custom\": {\n"
        "        \"z\": 1,\n"
        "        \"a\": [],\n"
        "        \"m\": {}\n"
        "      }\n"
        "    }\n"
        "  ],\n"
        "  \"classes\": [],\n"
        "  \"students\": [\n"
        "    {\n"
        "      \"id\": 7,\n"
        "      \"name\": \"学生7\",\n"
        "      \"class\": \"高一(1)班\"\n"
        "    }\n"
        "  ],\n"
        "  \"extra\": \"é ✓\"\n"
        "}";
    fs::create_directories(home.paths.data_folder);
    write_bytes(home.paths.accounts_file, original);
    ojson data = accounts.load_accounts();
    ASSERT_TRUE(accounts.save_accounts(data));
    EXPECT_EQ(read_bytes(home.paths.accounts_file), original);
    // Saving goes through accounts.json.tmp, which must not remain afterwards.
    EXPECT_FALSE(fs::exists(home.paths.data_folder / "accounts.json.tmp"));
}

TEST_F(AccountStoreTest, DamagedStoreIsCopiedAsideAndNeverReseeded) {
    // Each case fails to parse: an empty file, a byte-order mark before otherwise valid JSON, and
    // truncated JSON.
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"teachers\": [], \"students\": [], \"classes\": []}"},
        {"broken JSON", "{\"teachers\": [ {\"username\": \"a\" }"},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        // A separate home per case, so one case's aside copies cannot satisfy another case's
        // checks.
        store_test::Home fresh;
        store::AccountStore store(fresh.paths, fresh.log, kInitial);
        write_bytes(fresh.paths.accounts_file, bytes);

        // Both loading and creating must throw instead of reseeding over the damaged file.
        EXPECT_THROW(store.load_accounts(), store::StoreError);
        EXPECT_THROW(store.create_teacher_account("new", "pw"), store::StoreError);
        EXPECT_EQ(read_bytes(fresh.paths.accounts_file), bytes);  // untouched

        std::vector<fs::path> copies;
        for (auto& name : store_test::files_in(fresh.paths.data_folder)) {
            if (name.string().rfind("accounts.json.corrupted.", 0) == 0) copies.push_back(name);
        }
        ASSERT_GE(copies.size(), 1u);
        // The part after the accounts.json.corrupted. prefix must be 14 characters, and the copy
        // must hold the original bytes.
        std::string stamp = copies[0].string().substr(std::string("accounts.json.corrupted.").size());
        EXPECT_EQ(stamp.size(), 14u);
        EXPECT_EQ(read_bytes(fresh.paths.data_folder / copies[0]), bytes);

        std::string log = logged(fresh.log);
        // The log must show both the parse failure and the full path of the aside copy.
        EXPECT_NE(log.find("❌ CRITICAL: accounts.json 文件损坏，无法解析 JSON: "), std::string::npos);
        EXPECT_NE(log.find("📁 已备份损坏文件至: " + (fresh.paths.data_folder / copies[0]).string()),
                  std::string::npos);
    }
}

// The JSON syntax is valid, but 0xFF inside a string is not UTF-8. Loading fails with only the
// general load message, and no corrupted copy is made.
TEST_F(AccountStoreTest, StoreThatIsNotUtf8FailsWithoutCopy) {
    write_bytes(home.paths.accounts_file, "{\"teachers\": [{\"name\": \"\xFF\"}]}");
    EXPECT_THROW(accounts.load_accounts(), store::StoreError);
    EXPECT_EQ(store_test::files_in(home.paths.data_folder).size(), 2u);  // accounts.json and shared/
    EXPECT_NE(logged(home.log).find("❌ 加载账号数据失败: "), std::string::npos);
}

TEST_F(AccountStoreTest, CreatedRecordHasItsKeysInOrderAndItsFolders) {
    // An empty display name is passed here; the record takes the user name instead, as checked
    // below.
    auto result = accounts.create_teacher_account("li", "secret-1", "", "13800138000", "teacher", "数学",
                                                  "li@school.cn", "一中", "k1");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "教师账号创建成功");
    ojson record = teacher("li");
    std::vector<std::string> keys;
    for (auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "name", "phone", "email", "role", "subject",
                                              "organization", "user_key", "createdAt", "updatedAt"}));
    EXPECT_EQ(record["name"], "li");
    EXPECT_EQ(record["organization"], "一中");
    EXPECT_TRUE(auth::verify_password("secret-1", record["password"].get<std::string>()).matches);
    EXPECT_TRUE(fs::is_directory(home.paths.template_folder / "li"));
    for (auto file : {"assignments.json", "submissions.json"}) {
        // Each new teacher gets a teacher_<name> data folder holding two files that contain an
        // empty JSON array.
        EXPECT_EQ(read_bytes(home.paths.data_folder / "teacher_li" / file), "[]") << file;
    }
    EXPECT_EQ(logged(home.log).find("secret-1"), std::string::npos);
}

// Checks run in the order user name, e-mail, phone. The second case clashes on both e-mail and
// phone but reports the e-mail; with the e-mail empty or new, the phone clash is reported.
TEST_F(AccountStoreTest, CreationRefusalsComeInOrder) {
    ASSERT_TRUE(accounts.create_teacher_account("zhang", "pw", "张", "13900000001", "teacher", "", "z@a.cn").success);
    struct Case {
        std::string username, email, phone, message;
    };
    const Case cases[] = {
        {"zhang", "z@a.cn", "13900000001", "用户名已存在"},
        {"other", "z@a.cn", "13900000001", "邮箱已被注册"},
        {"other", "", "13900000001", "手机号已被注册"},
        {"other", "o@a.cn", "13900000001", "手机号已被注册"},
    };
    for (const auto& c : cases) {
        auto result = accounts.create_teacher_account(c.username, "pw", "", c.phone, "teacher", "", c.email);
        EXPECT_FALSE(result.success) << c.username;
        EXPECT_EQ(result.message, c.message) << c.username;
    }
    // User names compare exactly: another letter case is another account.
    EXPECT_TRUE(accounts.create_teacher_account("Zhang", "pw", "", "", "teacher", "", "Z@a.cn").success);
    // Empty phones and e-mails never clash.
    EXPECT_TRUE(accounts.create_teacher_account("a1", "pw").success);
    EXPECT_TRUE(accounts.create_teacher_account("a2", "pw").success);
    EXPECT_EQ(accounts.get_all_teachers().size(), 5u);  // teach, zhang, Zhang, a1, a2
}

TEST_F(AccountStoreTest, ConcurrentCreationsAreAllKept) {
    // No store yet: the first loads race to seed it, and no creation may be seeded over.
    std::vector<std::thread> threads;
    // Four threads create three accounts each, giving 12 creations.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 3; ++i) {
                auto name = "t" + std::to_string(t) + "_" + std::to_string(i);
                EXPECT_TRUE(accounts.create_teacher_account(name, "pw").success) << name;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> names;
    for (auto& record : accounts.get_all_teachers()) names.insert(record["username"].get<std::string>());
    // 12 created names plus the seeded teach make 13. A lower count would mean one save overwrote
    // another thread's record.
    EXPECT_EQ(names.size(), 13u);
}

TEST_F(AccountStoreTest, UserNamesThatAreNoFolderNameCreateNothingOutside) {
    accounts.load_accounts();
    // Each name maps to a path that leaves its folder or is a dot name.
    for (std::string name : {"a/b", "../evil", "a\\b", "..", "."}) {
        auto result = accounts.create_teacher_account(name, "pw");
        EXPECT_TRUE(result.success) << name;  // the record itself is unaffected
        EXPECT_TRUE(accounts.get_teacher_info(name).has_value()) << name;
        ojson loaded = teacher_data.get_teacher_data(name);
        // Data lookups for these names fall back to the empty default instead of reading any
        // folder.
        EXPECT_EQ(loaded, store::TeacherDataStore::get_empty_teacher_data(name));
    }
    EXPECT_EQ(store_test::files_in(home.paths.template_folder), (std::vector<fs::path>{"teach"}));
    for (auto& entry : fs::recursive_directory_iterator(home.paths.data_folder)) {
        auto relative = fs::relative(entry.path(), home.paths.data_folder).string();
        // Only accounts.json, shared and teacher_-prefixed dot-name entries may exist under data.
        // A name such as a/b must not have produced teacher_a.
        bool expected = relative == "accounts.json" || relative.rfind("shared", 0) == 0 ||
                        relative.rfind("teacher_..", 0) == 0 || relative.rfind("teacher_.", 0) == 0;
        EXPECT_TRUE(expected) << relative;
    }
    EXPECT_FALSE(fs::exists(home.folder.path() / "evil"));
    EXPECT_FALSE(fs::exists(home.paths.data_folder / "teacher_a"));

    // Folder names that would leave their parent are refused outright.
    const std::pair<std::string, bool> cases[] = {
        {"ok", true}, {"中文名", true}, {"a/b", false}, {"a\\b", false}, {".", false}, {"..", false}, {"", false},
    };
    // folder_inside yields a path only for names that stay directly inside the parent. Empty
    // names, dot names and names with either slash fail.
    for (const auto& [name, inside] : cases) {
        EXPECT_EQ(store::AccountStore::folder_inside(home.paths.template_folder, name).has_value(), inside) << name;
    }
    // A link planted inside the parent does not count as inside.
    fs::create_directory_symlink(home.folder.path().parent_path(), home.paths.template_folder / "link");
    EXPECT_FALSE(store::AccountStore::folder_inside(home.paths.template_folder, "link").has_value());
}

TEST_F(AccountStoreTest, LookupsUpdateAndDelete) {
    ASSERT_TRUE(accounts.create_teacher_account("wu", "pw", "吴老师", "", "teacher", "物理", "", "", "key-wu").success);
    ASSERT_TRUE(accounts.create_teacher_account("admin1", "pw", "", "", "admin", "物理").success);
    ASSERT_TRUE(accounts.create_teacher_account("empty_key", "pw").success);

    EXPECT_EQ(accounts.get_teacher_name_by_username("wu"), "吴老师");
    // Unknown user names fall back to the user name itself.
    EXPECT_EQ(accounts.get_teacher_name_by_username("nobody"), "nobody");
    EXPECT_EQ(accounts.find_teacher_by_user_key("key-wu").value()["username"], "wu");
    // Key lookup is exact and case-sensitive, and an empty key never matches.
    EXPECT_FALSE(accounts.find_teacher_by_user_key("").has_value());
    EXPECT_FALSE(accounts.find_teacher_by_user_key("KEY-WU").has_value());

    // admin1 also teaches physics but is not returned, so only wu matches the subject and role.
    auto physics = accounts.get_teachers_by_subject("物理");
    ASSERT_EQ(physics.size(), 1u);
    EXPECT_EQ(physics[0]["username"], "wu");
    // get_all_subjects lists each subject once, in the order shown.
    EXPECT_EQ(accounts.get_all_subjects(), (std::vector<std::string>{"物理", "语文"}));

    std::string created_at = teacher("wu")["createdAt"];
    // Only some fields are copied: name and phone change, role stays, and createdAt keeps its
    // original value.
    auto update = accounts.update_teacher_info("wu", {{"name", "吴"}, {"role", "admin"}, {"phone", "13700000000"}});
    EXPECT_TRUE(update.success);
    EXPECT_EQ(update.message, "教师信息更新成功");
    ojson wu = teacher("wu");
    EXPECT_EQ(wu["name"], "吴");
    EXPECT_EQ(wu["role"], "teacher");  // not a field the update copies
    EXPECT_EQ(wu["phone"], "13700000000");
    EXPECT_EQ(wu["createdAt"], created_at);
    // An unknown user is refused with a not-found message.
    EXPECT_EQ(accounts.update_teacher_info("nobody", ojson::object()).message, "教师不存在");

    ASSERT_TRUE(fs::is_directory(home.paths.data_folder / "teacher_wu"));
    // Deletion removes the teacher_wu data folder and logs it, but leaves the template folder. A
    // second delete reports the account as missing.
    auto removed = accounts.delete_teacher("wu");
    EXPECT_TRUE(removed.success);
    EXPECT_EQ(removed.message, "教师账号删除成功");
    EXPECT_FALSE(fs::exists(home.paths.data_folder / "teacher_wu"));
    EXPECT_TRUE(fs::is_directory(home.paths.template_folder / "wu"));  // the site stays
    EXPECT_NE(logged(home.log).find("🗑️ 删除教师数据目录: "), std::string::npos);
    EXPECT_EQ(accounts.delete_teacher("wu").message, "教师账号不存在");
}

TEST_F(AccountStoreTest, SaveTeachersReplacesOnlyTheTeacherList) {
    // Adds a student so the test can show save_teachers leaves the student list alone.
    ojson data = accounts.load_accounts();
    data["students"].push_back({{"id", "s1"}, {"name", "学生s1"}});
    ASSERT_TRUE(accounts.save_accounts(data));
    ojson teachers = accounts.load_teachers();
    // load_teachers returns an object with the single key teachers.
    ASSERT_EQ(teachers.size(), 1u);
    teachers["teachers"].push_back({{"username", "hand"}});
    ASSERT_TRUE(accounts.save_teachers(teachers));
    ojson after = accounts.load_accounts();
    EXPECT_EQ(after["teachers"].size(), 2u);
    EXPECT_EQ(after["students"].size(), 1u);
}

TEST_F(AccountStoreTest, StoreWithoutStudentsStillServesTeachers) {
    // A file with only a teachers array still accepts new teachers. Saving adds no students key,
    // and a record without a name falls back to its user name.
    write_bytes(home.paths.accounts_file, R"({"teachers": [{"username": "solo"}]})");
    EXPECT_TRUE(accounts.create_teacher_account("second", "pw").success);
    EXPECT_EQ(accounts.get_all_teachers().size(), 2u);
    EXPECT_FALSE(accounts.load_accounts().contains("students"));
    EXPECT_EQ(accounts.get_teacher_name_by_username("solo"), "solo");
}

TEST_F(AccountStoreTest, FailedSaveKeepsThePreviousStore) {
    accounts.load_accounts();
    std::string before = read_bytes(home.paths.accounts_file);
    // A folder where the temporary file should go makes the write fail.
    fs::create_directory(home.paths.data_folder / "accounts.json.tmp");
    // The failed save is reported in the result and the log, and the file keeps its previous
    // bytes.
    auto result = accounts.create_teacher_account("late", "pw");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "保存账号数据失败");
    EXPECT_EQ(read_bytes(home.paths.accounts_file), before);
    EXPECT_NE(logged(home.log).find("❌ 保存账号数据失败: "), std::string::npos);
    // No template folder exists, so folders are created only after the save succeeds.
    EXPECT_FALSE(fs::exists(home.paths.template_folder / "late"));
}

TEST_F(AccountStoreTest, MakeAdminCreatesOrPromotes) {
    // make_admin creates a new admin account when the user name is unknown.
    auto created = accounts.make_admin("boss", "Boss-pass-1");
    EXPECT_TRUE(created.success) << created.message;
    ojson boss = teacher("boss");
    EXPECT_EQ(boss["role"], "admin");
    EXPECT_TRUE(auth::verify_password("Boss-pass-1", boss["password"].get<std::string>()).matches);

    // For an existing teacher, make_admin changes the role and password, keeps the name and sets
    // updatedAt.
    auto promoted = accounts.make_admin("teach", "New-pass-2");
    EXPECT_TRUE(promoted.success) << promoted.message;
    ojson teach = teacher("teach");
    EXPECT_EQ(teach["role"], "admin");
    EXPECT_EQ(teach["name"], "教师");
    EXPECT_TRUE(auth::verify_password("New-pass-2", teach["password"].get<std::string>()).matches);
    EXPECT_FALSE(auth::verify_password(kInitial, teach["password"].get<std::string>()).matches);
    EXPECT_TRUE(teach.contains("updatedAt"));

    // Refused inputs: empty name, empty password, and names that are not plain folder names.
    const std::pair<std::string, std::string> refused[] = {{"", "x"}, {"x", ""}, {"a/b", "x"}, {"..", "x"}};
    for (const auto& [name, password] : refused) {
        EXPECT_FALSE(accounts.make_admin(name, password).success) << name;
    }
    std::string log = logged(home.log);
    EXPECT_EQ(log.find("Boss-pass-1"), std::string::npos);
    EXPECT_EQ(log.find("New-pass-2"), std::string::npos);
}

// A configured password is returned unchanged, and no secrets folder is created.
TEST(InitialPassword, ConfiguredValueWins) {
    store_test::Home home;
    EXPECT_EQ(store::resolve_initial_password(home.paths, "from-env", home.log), "from-env");
    EXPECT_FALSE(fs::exists(home.paths.secrets_folder));
}

// A generated password has at least 16 characters and is stored owner-only. The file is 0600 and
// the folder 0700.
TEST(InitialPassword, GeneratedOnceKeptOwnerOnlyAndNeverLogged) {
    store_test::Home home;
    std::string generated = store::resolve_initial_password(home.paths, "", home.log);
    EXPECT_GE(generated.size(), 16u);
    fs::path file = home.paths.secrets_folder / "initial_password.txt";
    ASSERT_TRUE(fs::exists(file));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.paths.secrets_folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A second call reads back the same password.
    EXPECT_EQ(store::resolve_initial_password(home.paths, "", home.log), generated);
    std::string log = logged(home.log);
    // The log names the file's path but never the password.
    EXPECT_NE(log.find(file.string()), std::string::npos);
    EXPECT_EQ(log.find(generated), std::string::npos);

    // Another program folder gets its own password.
    store_test::Home other;
    EXPECT_NE(store::resolve_initial_password(other.paths, "", other.log), generated);
}

}  // namespace
