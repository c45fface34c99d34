/*
 * Tests the shared-data store, the verification-code store and app start-up, each against a fresh
 * temporary folder. SharedDataTest builds an AccountStore and then a SharedDataStore from it, so
 * the shared files live under home.paths.shared_data_dir. Each check of log text goes through
 * logged(), which drains the log, so a later check sees only lines written since the previous
 * call. The shared-data tests cover load-once caching, defaults for missing or unparsable files, a
 * save that stops partway, and updates serialised under mutex(). The VerificationCodes tests fill
 * its maps directly under its mutex and then check cleanup and the worker. The App tests check
 * start-up logging, the save on destruction, and refusal of a damaged accounts.json.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "store/shared_data.hpp"
#include "store/verification_codes.hpp"
#include "store_fixture.hpp"
#include "util/json_file.hpp"
#include "util/time_format.hpp"

namespace {

namespace fs = std::filesystem;
using store::ojson;
using store_test::logged;
using store_test::read_bytes;
using store_test::write_bytes;

// Members are built in declaration order: home (folder, log, paths) exists before accounts, and
// accounts exists before shared, which is constructed from it.
struct SharedDataTest : ::testing::Test {
    store_test::Home home;
    store::AccountStore accounts{home.paths, home.log, "init-pw"};
    store::SharedDataStore shared{accounts, home.log};

    SharedDataTest() { accounts.ensure_directories(); }
    // Maps a short name to its file, e.g. "page_templates" becomes
    // <shared_data_dir>/page_templates.json.
    fs::path file(const std::string& name) { return home.paths.shared_data_dir / (name + ".json"); }
};

// On an empty folder, the first get_shared_data loads the data and writes each of the four missing
// files from get_empty_shared_data.
TEST_F(SharedDataTest, MissingFilesAreWrittenWithTheDefaults) {
    ojson data = shared.get_shared_data();
    ojson defaults = store::SharedDataStore::get_empty_shared_data();
    EXPECT_EQ(data["pageTemplates"], defaults["pageTemplates"]);
    EXPECT_EQ(data["promptTemplates"][0]["id"], "chinese_reading");
    EXPECT_EQ(data["assignmentTemplates"][0]["estimatedTime"], 60);
    // The default page template carries no createdAt stamp, so the written file is byte-identical
    // to format_json of the defaults, as checked below.
    EXPECT_FALSE(data["pageTemplates"][0].contains("createdAt"));
    for (auto name : {"prompt_templates", "interactive_templates", "assignment_templates", "page_templates"}) {
        ASSERT_TRUE(fs::exists(file(name))) << name;
    }
    EXPECT_EQ(read_bytes(file("page_templates")), util::format_json(defaults["pageTemplates"]));
    EXPECT_NE(logged(home.log).find("✅ 共享数据已加载到内存，包含 pageTemplates: 1 个\n"), std::string::npos);
}

// A file that fails to parse keeps its bytes on disk while memory takes the default. A file that
// parses is taken whatever its shape, even an object where the other sections hold arrays.
TEST_F(SharedDataTest, UnparsableFileGivesDefaultInMemoryAndIsReplacedAtNextSave) {
    write_bytes(file("prompt_templates"), "{not json");
    write_bytes(file("page_templates"), R"([{"id": "mine"}, {"id": "theirs"}])");
    write_bytes(file("interactive_templates"), R"({"odd": "but kept"})");
    ojson data = shared.get_shared_data();
    EXPECT_EQ(data["promptTemplates"][0]["id"], "chinese_reading");
    EXPECT_EQ(data["pageTemplates"].size(), 2u);
    EXPECT_EQ(data["interactiveTemplates"]["odd"], "but kept");
    EXPECT_EQ(read_bytes(file("prompt_templates")), "{not json");
    std::string log = logged(home.log);
    EXPECT_NE(log.find("❌ 加载共享数据失败: "), std::string::npos);
    // The load log counts pageTemplates entries: 2 here, taken from the hand-written file and not
    // from the single default.
    EXPECT_NE(log.find("pageTemplates: 2 个"), std::string::npos);

    // Loaded once: later file edits are not read again.
    write_bytes(file("page_templates"), "[]");
    EXPECT_EQ(shared.get_shared_data()["pageTemplates"].size(), 2u);

    // update_shared_data writes every section. prompt_templates receives the in-memory default
    // that replaced "{not json", and page_templates grows to 2 + 1 = 3 entries.
    data["pageTemplates"].push_back({{"id", "new"}, {"name", "新模板"}});
    shared.update_shared_data(data);
    EXPECT_EQ(util::parse_json(read_bytes(file("prompt_templates"))), data["promptTemplates"]);
    EXPECT_EQ(util::parse_json(read_bytes(file("page_templates"))).size(), 3u);
    EXPECT_NE(read_bytes(file("page_templates")).find("新模板"), std::string::npos);
    EXPECT_NE(logged(home.log).find("💾 共享数据已成功保存到磁盘\n"), std::string::npos);
}

// save_shared_data_to_disk writes the sections in turn and stops at the first missing key.
// promptTemplates, written before assignmentTemplates, reaches disk; pageTemplates, written after
// it, does not, and the call returns false.
TEST_F(SharedDataTest, SaveWithAMissingKeyStopsThereAndKeepsLaterFiles) {
    shared.load_shared_data_to_memory();
    ojson data = shared.get_shared_data();
    data["promptTemplates"] = ojson::array({{{"id", "p"}}});
    data.erase("assignmentTemplates");
    data["pageTemplates"] = ojson::array();
    // This snapshot is taken before the failing save. The file must be unchanged afterwards even
    // though data now holds an empty pageTemplates.
    std::string pages_before = read_bytes(file("page_templates"));
    EXPECT_FALSE(shared.save_shared_data_to_disk(data));
    EXPECT_EQ(util::parse_json(read_bytes(file("prompt_templates")))[0]["id"], "p");
    EXPECT_EQ(read_bytes(file("page_templates")), pages_before);
    EXPECT_NE(logged(home.log).find("❌ 保存共享数据到磁盘失败: "), std::string::npos);
}

// get_shared_data hands out a copy: clearing it leaves the cached single default page template in
// place.
TEST_F(SharedDataTest, CopiesAreIsolated) {
    ojson copy = shared.get_shared_data();
    copy["pageTemplates"].clear();
    EXPECT_EQ(shared.get_shared_data()["pageTemplates"].size(), 1u);
}

// Four threads each make five appends. Each read-modify-update runs under shared.mutex(), so none
// is lost: 1 default + 4 × 5 = 21 entries, both in memory and on disk.
TEST_F(SharedDataTest, ChangesUnderTheLockApplyOneAfterTheOther) {
    shared.load_shared_data_to_memory();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                // The lock spans both the get and the update. Without it, two threads could read
                // the same list and one append would overwrite the other.
                std::lock_guard lock(shared.mutex());
                ojson data = shared.get_shared_data();
                data["pageTemplates"].push_back({{"id", std::to_string(t) + "-" + std::to_string(i)}});
                shared.update_shared_data(data);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(shared.get_shared_data()["pageTemplates"].size(), 21u);
    EXPECT_EQ(util::parse_json(read_bytes(file("page_templates"))).size(), 21u);
}

// cleanup_expired_data drops entries whose expiry lies before now and leaves the rest untouched.
// Of two codes, one goes; of three tokens, two go. The kept code still has wrong_tries 2.
TEST(VerificationCodes, CleanupRemovesOnlyExpiredEntries) {
    util::Log log;
    store::VerificationCodes codes(log);
    double now = util::now_seconds();
    {
        std::lock_guard lock(codes.mutex());
        // The entries differ in their third field relative to now: now - 10 has expired, while now
        // + 300 is kept.
        codes.sms_codes()["13800000001"] = {"123456", std::nullopt, now - 10, 0};
        codes.sms_codes()["13800000002"] = {"654321", std::string("li"), now + 300, 2};
        codes.reset_tokens()["aa"] = {"li", "13800000002", now - 1};
        codes.reset_tokens()["bb"] = {"li", "13800000002", now + 600};
        codes.reset_tokens()["cc"] = {"wu", "13800000003", now - 600};
    }
    codes.cleanup_expired_data();
    {
        std::lock_guard lock(codes.mutex());
        EXPECT_EQ(codes.sms_codes().size(), 1u);
        EXPECT_EQ(codes.sms_codes().count("13800000002"), 1u);
        EXPECT_EQ(codes.sms_codes()["13800000002"].wrong_tries, 2);
        EXPECT_EQ(codes.reset_tokens().size(), 1u);
        EXPECT_EQ(codes.reset_tokens().count("bb"), 1u);
    }
    std::string text = logged(log);
    // The removals are reported as one summary line with counts. The code value itself never
    // appears in the log.
    EXPECT_EQ(text, "🧹 清理过期数据: 1 个验证码, 2 个令牌\n");
    EXPECT_EQ(text.find("123456"), std::string::npos);

    codes.cleanup_expired_data();  // nothing left to remove: silent
    // The earlier call to logged drained the summary line, so an empty result means the second
    // cleanup wrote nothing.
    EXPECT_EQ(logged(log), "");
}

// The only code expired a second ago, and the worker runs every second. The loop polls for up to
// 50 × 100 ms = 5 s for the map to empty.
TEST(VerificationCodes, WorkerPurgesAndStopsPromptly) {
    util::Log log;
    store::VerificationCodes codes(log);
    {
        std::lock_guard lock(codes.mutex());
        codes.sms_codes()["13800000001"] = {"123456", std::nullopt, util::now_seconds() - 1, 0};
    }
    codes.start_sms_cleanup(std::chrono::seconds(1));
    bool purged = false;
    for (int i = 0; i < 50 && !purged; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(codes.mutex());
        purged = codes.sms_codes().empty();
    }
    EXPECT_TRUE(purged);
    auto begin = std::chrono::steady_clock::now();
    codes.stop_sms_cleanup();
    // Stopping must take under 900 ms, less than the one-second interval, so stop cannot simply
    // wait out a full sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_NE(logged(log).find("🧹 短信数据清理线程已启动 (每5分钟检查一次)\n"), std::string::npos);
}

TEST(AppData, InitializeLoadsStartsWorkersAndShutdownSavesChanges) {
    store_test::TempFolder folder;
    util::Log log;
    app::Settings settings;
    settings.home = folder.path();
    settings.resources = folder.path() / "resources";
    settings.initial_password = "init-pw";
    {
        // The scope makes app's destructor run before the file check below.
        app::App app(settings, log);
        app.initialize_data();
        std::string text = logged(log);
        EXPECT_NE(text.find("🚀 初始化数据系统...\n"), std::string::npos);
        // A fresh home reports one teacher account and no students or classes.
        EXPECT_NE(text.find("✅ 账号数据已加载: 1 位教师, 0 名学生, 0 个班级\n"), std::string::npos);
        EXPECT_NE(text.find("✅ 共享数据已加载: 1 个提示词模板\n"), std::string::npos);
        EXPECT_NE(text.find("✅ 数据系统初始化完成\n"), std::string::npos);

        ojson record = app.teacher_data.get_teacher_data("teach");
        record["assignments"].push_back({{"id", "last-minute"}});
        app.teacher_data.update_teacher_data("teach", record);
        // Leaving the scope stops the workers and saves what the last pass has not.
    }
    // The assignment added just before the scope closed is on disk, so destroying the app saved
    // the modified teacher data.
    auto saved = util::parse_json(read_bytes(folder.path() / "data" / "teacher_teach" / "assignments.json"));
    EXPECT_EQ(saved[0]["id"], "last-minute");
}

// An empty accounts.json makes initialize_data throw StoreError after logging the fatal line. The
// file stays empty rather than being replaced by defaults.
TEST(AppData, DamagedStoreStopsInitialisation) {
    store_test::TempFolder folder;
    write_bytes(folder.path() / "data" / "accounts.json", "");
    util::Log log;
    app::Settings settings;
    settings.home = folder.path();
    settings.resources = folder.path() / "resources";
    settings.initial_password = "init-pw";
    app::App app(settings, log);
    EXPECT_THROW(app.initialize_data(), store::StoreError);
    EXPECT_NE(logged(log).find("❌ 致命错误: 无法加载 accounts.json，程序将退出。请检查文件或修复后重试。\n"),
              std::string::npos);
    EXPECT_EQ(read_bytes(folder.path() / "data" / "accounts.json"), "");
}

}  // namespace
