/*
 * Tests TeacherDataStore. It keeps per-teacher records whose "assignments" and "submissions"
 * arrays are each stored as a JSON file in the teacher's data folder. Records are cached in memory
 * after the first load, changed through update_teacher_data, and written only when modified, by
 * save_modified, manual_save_teacher or the auto-save worker. The fixture attaches the store to
 * the AccountStore, and file paths come from accounts.get_teacher_data_file. The tests cover first
 * loads, broken files, change tracking, copy isolation, retry after a failed save, export and
 * import, the cross-teacher view, the worker and concurrent use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

struct TeacherDataTest : ::testing::Test {
    store_test::Home home;
    store::AccountStore accounts{home.paths, home.log, "init-pw"};
    store::TeacherDataStore data{accounts, home.log};

    TeacherDataTest() {
        accounts.attach_teacher_data(&data);
        accounts.ensure_directories();
    }
    fs::path file(const std::string& username, const std::string& type) {
        return accounts.get_teacher_data_file(username, type);
    }
    // Starts from the empty record for "" and adds one assignment, so records built here differ
    // only in that assignment's id and title.
    static ojson with_assignment(const std::string& id) {
        ojson record = store::TeacherDataStore::get_empty_teacher_data("");
        record["assignments"].push_back({{"id", id}, {"title", "作业 " + id}});
        return record;
    }
};

// The first load of an unknown teacher creates the folder, writes "[]" to both files and returns
// exactly the empty record for that name.
TEST_F(TeacherDataTest, FirstLoadCreatesFolderWithEmptyFiles) {
    ojson loaded = data.load_teacher_data_to_memory("chen");
    EXPECT_EQ(loaded, store::TeacherDataStore::get_empty_teacher_data("chen"));
    EXPECT_EQ(read_bytes(file("chen", "assignments")), "[]");
    EXPECT_EQ(read_bytes(file("chen", "submissions")), "[]");
    std::string folder = accounts.get_teacher_data_dir("chen").string();
    std::string log = logged(home.log);
    EXPECT_NE(log.find("📂 加载教师数据: chen, 目录: " + folder + "\n"), std::string::npos);
    EXPECT_NE(log.find("✅ 创建新的教师数据目录: " + folder + "\n"), std::string::npos);
    EXPECT_NE(log.find("✅ 成功加载教师 chen 的数据到内存\n"), std::string::npos);

    // Cached from now on: a second load neither logs nor reads.
    data.load_teacher_data_to_memory("chen");
    EXPECT_EQ(logged(home.log), "");
}

// A file holding an object where an array is expected loads as an empty array and is left on disk.
// After an update and save_modified, each file matches memory.
TEST_F(TeacherDataTest, ObjectFileLoadsAsEmptyArrayAndNextSaveOverwritesIt) {
    write_bytes(file("he", "assignments"), R"({"not": "an array"})");
    write_bytes(file("he", "submissions"), R"([{"n": 1}, {"n": 2}])");
    ojson loaded = data.get_teacher_data("he");
    EXPECT_EQ(loaded["assignments"], ojson::array());
    EXPECT_EQ(loaded["submissions"].size(), 2u);
    std::string log = logged(home.log);
    EXPECT_NE(log.find("✅ 加载 assignments: 0 条记录\n"), std::string::npos);
    EXPECT_NE(log.find("✅ 加载 submissions: 2 条记录\n"), std::string::npos);
    EXPECT_EQ(read_bytes(file("he", "assignments")), R"({"not": "an array"})");

    loaded["assignments"].push_back({{"id", "a1"}});
    data.update_teacher_data("he", loaded);
    data.save_modified();
    EXPECT_EQ(util::parse_json(read_bytes(file("he", "assignments"))), loaded["assignments"]);
    EXPECT_EQ(util::parse_json(read_bytes(file("he", "submissions"))), loaded["submissions"]);
}

// Broken JSON, a UTF-8 byte-order mark and an invalid UTF-8 byte each load as an empty array and
// keep their bytes. Each case uses a new user so the cache does not hide the file.
TEST_F(TeacherDataTest, UnreadableFileLoadsEmptyAndStaysUntilSaved) {
    const std::pair<const char*, std::string> broken[] = {
        {"broken JSON", "[{"}, {"byte-order mark", "\xEF\xBB\xBF[]"}, {"not UTF-8", "[\"\xFF\"]"}};
    int n = 0;
    for (const auto& [label, bytes] : broken) {
        SCOPED_TRACE(label);
        std::string user = "u" + std::to_string(n++);
        write_bytes(file(user, "submissions"), bytes);
        EXPECT_EQ(data.get_teacher_data(user)["submissions"], ojson::array());
        EXPECT_EQ(read_bytes(file(user, "submissions")), bytes);
        EXPECT_FALSE(fs::exists(file(user, "assignments")));  // absent file: empty, not created
    }
}

// Two updates to a give one write, holding the last value "2". b was loaded but never changed, so
// its hand edit survives.
TEST_F(TeacherDataTest, OnlyChangedTeachersAreWrittenOncePerChange) {
    data.load_teacher_data_to_memory("a");
    data.load_teacher_data_to_memory("b");
    // Hand edits after loading: an unchanged teacher is never written over them.
    write_bytes(file("b", "assignments"), "hand-edited");
    data.update_teacher_data("a", with_assignment("1"));
    data.update_teacher_data("a", with_assignment("2"));
    // Discards the lines logged so far, so the checks below see only the save pass.
    logged(home.log);
    data.save_modified();
    EXPECT_EQ(util::parse_json(read_bytes(file("a", "assignments")))[0]["id"], "2");
    EXPECT_EQ(read_bytes(file("b", "assignments")), "hand-edited");
    std::string log = logged(home.log);
    EXPECT_NE(log.find("🔄 教师 a 自动保存完成\n"), std::string::npos);
    EXPECT_NE(log.find("✅ 保存 assignments 数据: 1 条记录\n"), std::string::npos);
    EXPECT_NE(log.find("💾 教师 a 数据已成功保存到磁盘\n"), std::string::npos);
    // No line names teacher b, so b was neither saved nor reported.
    EXPECT_EQ(log.find("教师 b"), std::string::npos);

    // Nothing changed since: the next pass writes nothing.
    write_bytes(file("a", "assignments"), "hand-edited too");
    // The successful save cleared a's modified mark, so this pass skips it.
    data.save_modified();
    EXPECT_EQ(read_bytes(file("a", "assignments")), "hand-edited too");
    EXPECT_EQ(logged(home.log), "");
}

// get_teacher_data returns a copy, so the appended "x" never reaches the cache. The file keeps the
// "[]" written by the first load.
TEST_F(TeacherDataTest, CopiesAreIsolatedFromTheCache) {
    ojson copy = data.get_teacher_data("iso");
    copy["assignments"].push_back({{"id", "x"}});
    EXPECT_TRUE(data.get_teacher_data("iso")["assignments"].empty());
    data.save_modified();
    EXPECT_EQ(read_bytes(file("iso", "assignments")), "[]");

    ojson handed = with_assignment("y");
    // update_teacher_data stores its own copy: clearing handed afterwards still leaves one cached
    // assignment.
    data.update_teacher_data("iso", handed);
    handed["assignments"].clear();
    EXPECT_EQ(data.get_teacher_data("iso")["assignments"].size(), 1u);
}

// With the folder replaced by a plain file every write fails. The record stays marked as modified,
// so once the file is removed the next pass writes it.
TEST_F(TeacherDataTest, FailedSaveIsRetriedOnTheNextPass) {
    data.load_teacher_data_to_memory("f");
    data.update_teacher_data("f", with_assignment("1"));
    // The data folder replaced by a plain file: every write fails.
    fs::remove_all(accounts.get_teacher_data_dir("f"));
    write_bytes(accounts.get_teacher_data_dir("f"), "blocking file");
    logged(home.log);
    data.save_modified();
    std::string log = logged(home.log);
    EXPECT_NE(log.find("❌ 保存教师 f 数据到磁盘失败: "), std::string::npos);
    EXPECT_NE(log.find("❌ 教师 f 自动保存失败\n"), std::string::npos);

    fs::remove(accounts.get_teacher_data_dir("f"));
    data.save_modified();
    EXPECT_EQ(util::parse_json(read_bytes(file("f", "assignments")))[0]["id"], "1");
}

TEST_F(TeacherDataTest, ManualSave) {
    // A teacher with no cached data cannot be saved by hand: the call returns false and logs the
    // reason.
    EXPECT_FALSE(data.manual_save_teacher("ghost"));
    EXPECT_NE(logged(home.log).find("❌ 教师 ghost 没有数据可保存\n"), std::string::npos);
    data.update_teacher_data("m", with_assignment("1"));
    // A manual save writes the files and clears the modified mark, which is why the following
    // save_modified logs nothing.
    EXPECT_TRUE(data.manual_save_teacher("m"));
    EXPECT_NE(logged(home.log).find("💾 教师 m 手动保存完成\n"), std::string::npos);
    EXPECT_EQ(util::parse_json(read_bytes(file("m", "assignments")))[0]["id"], "1");
    data.save_modified();  // already written: nothing left to do
    EXPECT_EQ(logged(home.log), "");
}

// Only assignments and submissions get files; the extra key lives in memory only.
TEST_F(TeacherDataTest, OnlyTheTwoArraysAreWritten) {
    ojson record = with_assignment("1");
    record["extra"] = "kept in memory";
    data.update_teacher_data("x", record);
    data.save_modified();
    EXPECT_EQ(store_test::files_in(accounts.get_teacher_data_dir("x")).size(), 2u);
    EXPECT_EQ(data.get_teacher_data("x")["extra"], "kept in memory");
}

TEST_F(TeacherDataTest, ExportAndImport) {
    data.update_teacher_data("src", with_assignment("exp"));
    // Export writes the full cached record into data_folder under a backup_<user>_ name.
    auto [exported, path] = data.export_teacher_data("src");
    ASSERT_TRUE(exported) << path;
    fs::path backup(path);
    EXPECT_EQ(backup.parent_path(), home.paths.data_folder);
    std::string name = backup.filename().string();
    EXPECT_EQ(name.rfind("backup_src_", 0), 0u);
    // Comparing with a sample name's length checks only the width of the timestamp part, not its
    // value.
    EXPECT_EQ(name.size(), std::string("backup_src_20250101_120000.json").size());
    EXPECT_EQ(util::parse_json(read_bytes(backup)), data.get_teacher_data("src"));

    // Import replaces the target's cached record and writes its files.
    auto imported = data.import_teacher_data("dst", backup);
    EXPECT_TRUE(imported.success);
    EXPECT_EQ(imported.message, "数据导入成功");
    EXPECT_EQ(data.get_teacher_data("dst")["assignments"][0]["id"], "exp");
    EXPECT_EQ(util::parse_json(read_bytes(file("dst", "assignments")))[0]["id"], "exp");

    auto write = [&](const std::string& name, const std::string& bytes) {
        write_bytes(home.folder.path() / name, bytes);
        return home.folder.path() / name;
    };
    // A backup missing a key still imports; the missing array becomes empty.
    auto partial = data.import_teacher_data("part", write("partial.json", R"({"assignments": [1]})"));
    EXPECT_TRUE(partial.success);
    EXPECT_EQ(data.get_teacher_data("part")["submissions"], ojson::array());

    struct Case {
        std::string bytes, message;
    };
    // A JSON array gets the format message, while unparsable or empty bytes get the backup-file
    // message. A missing file, checked next, gets a message with the import-failed prefix.
    const Case cases[] = {{"[1, 2]", "导入的数据格式不正确"}, {"{broken", "备份文件格式错误"}, {"", "备份文件格式错误"}};
    for (const auto& c : cases) {
        auto result = data.import_teacher_data("bad", write("bad.json", c.bytes));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message) << c.bytes;
    }
    auto missing = data.import_teacher_data("bad", home.folder.path() / "missing.json");
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.message.rfind("导入失败: ", 0), 0u);
}

// get_all_teachers_data is keyed by username. It includes the initial "teach" account and t1,
// leaves out admin-role accounts, and gives each entry "data" and "info", with no password in
// info.
TEST_F(TeacherDataTest, AllTeachersDataLeavesOutAdminsAndPasswords) {
    ASSERT_TRUE(accounts.create_teacher_account("t1", "pw").success);
    ASSERT_TRUE(accounts.create_teacher_account("boss", "pw", "", "", "admin").success);
    data.update_teacher_data("t1", with_assignment("q"));
    ojson all = data.get_all_teachers_data();
    EXPECT_TRUE(all.contains("teach"));
    EXPECT_TRUE(all.contains("t1"));
    EXPECT_FALSE(all.contains("boss"));
    EXPECT_EQ(all["t1"]["data"]["assignments"][0]["id"], "q");
    EXPECT_EQ(all["t1"]["info"]["username"], "t1");
    EXPECT_FALSE(all["t1"]["info"].contains("password"));
}

TEST_F(TeacherDataTest, WorkerSavesWithinItsIntervalAndStopsPromptly) {
    data.load_teacher_data_to_memory("w");
    data.start_auto_save(std::chrono::seconds(1));
    // A second start while running is ignored, so only one worker saves.
    data.start_auto_save(std::chrono::seconds(1));  // started once only
    data.update_teacher_data("w", with_assignment("auto"));
    bool saved = false;
    // Polls for up to 50 × 100 ms = 5 s, several times the one-second interval, for the assignment
    // to reach disk.
    for (int i = 0; i < 50 && !saved; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        saved = read_bytes(file("w", "assignments")).find("auto") != std::string::npos;
    }
    EXPECT_TRUE(saved);
    auto begin = std::chrono::steady_clock::now();
    data.stop_auto_save();
    // Stopping must take less than the interval, so it cannot wait out a full sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));

    std::string log = logged(home.log);
    EXPECT_NE(log.find("🔄 自动保存线程已启动 (每1分钟检查一次)\n"), std::string::npos);
    EXPECT_NE(log.find("🔄 教师 w 自动保存完成\n"), std::string::npos);

    // A long interval does not hold up stopping either.
    data.start_auto_save(std::chrono::seconds(60));
    begin = std::chrono::steady_clock::now();
    data.stop_auto_save();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

// A saver thread calls save_modified in a loop while three writers each append 30 items to their
// own teacher. Each writer owns one user, so its read-modify-update never races another writer.
TEST_F(TeacherDataTest, ConcurrentChangesAndSavesEndWithTheLastChangeOnDisk) {
    std::atomic<bool> done{false};
    std::thread saver([&] {
        while (!done) data.save_modified();
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            std::string user = "c" + std::to_string(t);
            for (int i = 0; i < 30; ++i) {
                ojson record = data.get_teacher_data(user);
                record["assignments"].push_back({{"n", i}});
                data.update_teacher_data(user, record);
            }
        });
    }
    for (auto& writer : writers) writer.join();
    done = true;
    saver.join();
    // The saver may have stopped before the last updates, so one final pass writes whatever is
    // still modified, leaving 30 entries per file.
    data.save_modified();
    for (int t = 0; t < 3; ++t) {
        std::string user = "c" + std::to_string(t);
        EXPECT_EQ(util::parse_json(read_bytes(file(user, "assignments"))).size(), 30u) << user;
    }
}

}  // namespace
