/*
 * Tests collect::RecordCache, which keeps the parsed JSON records of each folder in memory under a
 * byte budget and hands out a snapshot per folder. Every test runs twice: once with inotify
 * reports and once with stat checks alone. Each run checks that the snapshot follows files as they
 * appear, change, vanish or are replaced, even when size and mtime stay the same. Settled,
 * unchanged files come back as the same record objects. write_new_record is tested alongside for
 * clash-free names and temporary files that readers never see, and several tests run readers and
 * writers in parallel.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "collect/record_cache.hpp"
#include "collect/record_files.hpp"

namespace fs = std::filesystem;

namespace {

// A copy of the list, so a range-for never outlives the list it walks.
std::vector<collect::RecordPtr> read_all(collect::RecordCache& cache, const fs::path& folder) {
    return cache.records(folder)->records;
}

// Every case runs with inotify reports and with stat checks alone.
class Folder : public ::testing::TestWithParam<bool> {
protected:
    // Each case gets a fresh mkdtemp folder, which TearDown removes.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "record-cache-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    void write(const std::string& name, const std::string& text) {
        // trunc rewrites the whole file, so a shorter text leaves no old bytes behind.
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
    }
    // Moves the file's time stamps back, as if it had been written a while ago.
    void age(const std::string& name, int seconds = 10) {
        auto old = fs::last_write_time(dir / name) - std::chrono::seconds(seconds);
        fs::last_write_time(dir / name, old);
    }
    // dump() turns the number 1 into the text "1", which is how the expected sets are written.
    std::set<std::string> values(collect::RecordCache& cache, const char* key = "v") {
        std::set<std::string> out;
        for (const auto& record : read_all(cache, dir)) out.insert(record->value[key].dump());
        return out;
    }

    fs::path dir;
};

// Only the first file is a record. Arrays, broken or empty text, a byte-order mark, names not
// ending in lowercase .json, invalid UTF-8 and a folder named like a record are all skipped.
TEST_P(Folder, SkipsWhatIsNoRecord) {
    write("good.json", R"({"v": 1, "activity_id": "quiz", "student_id": "s1", "_server_timestamp": "2025-01-01T00:00:00"})");
    write("array.json", "[1, 2]");
    write("broken.json", R"({"v": )");
    write("empty.json", "");
    write("bom.json", "\xEF\xBB\xBF{\"v\": 2}");
    write("other.txt", R"({"v": 3})");
    write("UPPER.JSON", R"({"v": 4})");
    write("bad-utf8.json", "{\"v\": \"\xFF\"}");
    fs::create_directories(dir / "folder.json");
    // 64ull << 20 is a budget of 64 MiB, far more than these tests store.
    collect::RecordCache cache(64ull << 20, GetParam());
    auto records = read_all(cache, dir);
    ASSERT_EQ(records.size(), 1u);
    const auto& record = *records[0];
    EXPECT_EQ(record.filename, "good.json");
    EXPECT_EQ(record.activity_id, "quiz");
    EXPECT_EQ(record.student_id, "s1");
    // sort_key is taken from _server_timestamp, and _meta gains the file name and the full path.
    EXPECT_EQ(record.sort_key, "2025-01-01T00:00:00");
    EXPECT_EQ(record.value["_meta"]["filename"], "good.json");
    EXPECT_EQ(record.value["_meta"]["path"], (dir / "good.json").string());
    // A missing folder gives an empty list rather than an error.
    EXPECT_TRUE(read_all(cache, dir / "missing").empty());
}

TEST_P(Folder, NonTextFieldsNeverMatchText) {
    write("n.json", R"({"student_id": 5, "activity_id": 7, "_server_timestamp": 3, "_meta": "old"})");
    collect::RecordCache cache(64ull << 20, GetParam());
    auto records = read_all(cache, dir);
    ASSERT_EQ(records.size(), 1u);
    // Fields of the wrong JSON type are left unset rather than converted, and a _meta that is not
    // an object is replaced.
    EXPECT_EQ(records[0]->student_id, std::nullopt);
    EXPECT_EQ(records[0]->activity_id, std::nullopt);
    EXPECT_EQ(records[0]->sort_key, "");
    EXPECT_TRUE(records[0]->value["_meta"].is_object());
}

TEST_P(Folder, FollowsEveryChangeOnDisk) {
    collect::RecordCache cache(64ull << 20, GetParam());
    write("a.json", R"({"v": 1})");
    age("a.json");
    EXPECT_EQ(values(cache), (std::set<std::string>{"1"}));

    write("b.json", R"({"v": 2})");  // appears
    EXPECT_EQ(values(cache), (std::set<std::string>{"1", "2"}));

    // Same length as the first text, so only the changed stamps reveal the rewrite.
    write("a.json", R"({"v": 9})");  // same size, fresh stamps
    age("a.json", 5);
    EXPECT_EQ(values(cache), (std::set<std::string>{"9", "2"}));

    fs::remove(dir / "b.json");  // disappears
    EXPECT_EQ(values(cache), (std::set<std::string>{"9"}));

    write("a.json", R"({"v": 8, "w": 1})");  // grows
    EXPECT_EQ(values(cache), (std::set<std::string>{"8"}));
    write("a.json", R"([8])");  // stops being a record
    EXPECT_TRUE(values(cache).empty());
}

TEST_P(Folder, SameSizeRewriteWithinOneClockTickIsSeen) {
    // Two writes in quick succession can share their time stamps: the cache must not trust
    // stamps that young.
    collect::RecordCache cache(64ull << 20, GetParam());
    write("a.json", R"({"v": 1})");
    EXPECT_EQ(values(cache), (std::set<std::string>{"1"}));
    struct stat before {};
    ::stat((dir / "a.json").c_str(), &before);
    {
        std::fstream f(dir / "a.json", std::ios::in | std::ios::out | std::ios::binary);
        // Offset 6 is the digit in {"v": 1}, so one byte changes and the size stays the same.
        f.seekp(6);
        f << '2';
    }
    // Restoring atime and mtime leaves only the ctime changed.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, (dir / "a.json").c_str(), times, 0);  // identical mtime and size
    EXPECT_EQ(values(cache), (std::set<std::string>{"2"}));
}

TEST_P(Folder, SettledFilesAreNotParsedAgain) {
    collect::RecordCache cache(64ull << 20, GetParam());
    write("a.json", R"({"v": 1})");
    age("a.json");
    auto first = read_all(cache, dir);
    // Old stamps: entry settles only once the ctime (set by the write) is old too.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Getting the same pointer from two reads shows the settled file was not parsed again.
    auto second = read_all(cache, dir);
    auto third = read_all(cache, dir);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].get(), third[0].get()) << "a settled file is served from the cache";

    // Same size and the old mtime put back: the change of ctime still shows it.
    struct stat before {};
    ::stat((dir / "a.json").c_str(), &before);
    {
        std::fstream f(dir / "a.json", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(6);
        f << '7';
    }
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, (dir / "a.json").c_str(), times, 0);
    EXPECT_EQ(values(cache), (std::set<std::string>{"7"}));
}

TEST_P(Folder, EvictsLeastRecentlyUsedFolders) {
    // A 40-byte budget cannot hold all three folders, each with one record.
    collect::RecordCache cache(40, GetParam());
    for (const char* name : {"one", "two", "three"}) {
        fs::create_directories(dir / name);
        std::ofstream(dir / name / "r.json") << R"({"v": "0123456789"})";
        EXPECT_EQ(read_all(cache, dir / name).size(), 1u);
    }
    EXPECT_LE(cache.cached_bytes(), 40u);
    EXPECT_LT(cache.cached_folders(), 3u);
    EXPECT_EQ(read_all(cache, dir / "one").size(), 1u);  // evicted folders are simply read again
}

TEST_P(Folder, NewRecordNamesNeverClashAndTempFilesStayHidden) {
    collect::RecordCache cache(64ull << 20, GetParam());
    // Eight threads times 25 writes give 200 records, all with the same name prefix.
    constexpr int THREADS = 8;
    constexpr int EACH = 25;
    std::vector<std::thread> writers;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            // A record without n would mean a temporary or half-written file had become visible.
            for (const auto& record : read_all(cache, dir)) ASSERT_TRUE(record->value.contains("n"));
        }
    });
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                collect::write_new_record(dir, "20250101_000000_same_", {{"n", t * EACH + i}});
            }
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    auto records = read_all(cache, dir);
    EXPECT_EQ(records.size(), static_cast<std::size_t>(THREADS * EACH));
    std::set<int> seen;
    for (const auto& record : records) seen.insert(record->value["n"].get<int>());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * EACH));
    // Only .json names remain, so no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
    }
}

TEST_P(Folder, FollowsAFolderReplacedUnderItsPath) {
    collect::RecordCache cache(64ull << 20, GetParam());
    fs::path folder = dir / "quiz";
    fs::create_directories(folder);
    std::ofstream(folder / "a.json") << R"({"v": 1})";
    ASSERT_EQ(read_all(cache, folder).size(), 1u);
    // After the rename, the path names a new folder while the old one keeps its contents
    // elsewhere.
    fs::rename(folder, dir / "quiz-old");
    fs::create_directories(folder);
    std::ofstream(folder / "a.json") << R"({"v": 2})";
    auto records = read_all(cache, folder);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->value["v"], 2);
    // This text has the same size as the previous one and is written in place.
    std::ofstream(folder / "a.json", std::ios::trunc) << R"({"v": 3})";  // in place, same size
    records = read_all(cache, folder);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->value["v"], 3);
    fs::remove_all(folder);
    EXPECT_TRUE(read_all(cache, folder).empty());
}

TEST_P(Folder, FollowsChangesMadeThroughOtherNames) {
    collect::RecordCache cache(64ull << 20, GetParam());
    fs::path folder = dir / "quiz";
    fs::create_directories(folder);
    fs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "hard.txt") << R"({"v": 1})";
    // A hard link and a symlink give the folder files whose content changes through names outside
    // it.
    fs::create_hard_link(dir / "elsewhere" / "hard.txt", folder / "hard.json");
    std::ofstream(dir / "elsewhere" / "soft.txt") << R"({"w": 1})";
    fs::create_symlink(dir / "elsewhere" / "soft.txt", folder / "soft.json");
    ASSERT_EQ(read_all(cache, folder).size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the stamps settle
    ASSERT_EQ(read_all(cache, folder).size(), 2u);

    std::ofstream(dir / "elsewhere" / "hard.txt", std::ios::trunc) << R"({"v": 2})";
    std::ofstream(dir / "elsewhere" / "soft.txt", std::ios::trunc) << R"({"w": 2})";
    std::set<std::string> seen;
    for (const auto& record : read_all(cache, folder)) seen.insert(record->value.dump());
    // The exact dumps check both the new content and that _meta names the link inside the folder,
    // not its target.
    EXPECT_EQ(seen, (std::set<std::string>{R"({"_meta":{"filename":"hard.json","path":")" +
                                               (folder / "hard.json").string() + R"("},"v":2})",
                                           R"({"_meta":{"filename":"soft.json","path":")" +
                                               (folder / "soft.json").string() + R"("},"w":2})"}));
}

TEST_P(Folder, ConcurrentReadersAndWritersAgree) {
    collect::RecordCache cache(64ull << 20, GetParam());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!stop) read_all(cache, dir);
        });
    }
    for (int i = 0; i < 200; ++i) {
        // The 200 writes cycle through 20 names, so each name ends with one of the last 20 values,
        // 180 to 199.
        std::string name = "r" + std::to_string(i % 20) + ".json";
        std::ofstream(dir / name, std::ios::trunc) << "{\"v\": " << i << "}";
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    std::set<int> values_seen;
    for (const auto& record : read_all(cache, dir)) values_seen.insert(record->value["v"].get<int>());
    std::set<int> expected;
    for (int i = 180; i < 200; ++i) expected.insert(i);
    EXPECT_EQ(values_seen, expected);
}

// Runs every Folder test with true and with false, named inotify and stat.
INSTANTIATE_TEST_SUITE_P(Modes, Folder, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "inotify" : "stat"; });

}  // namespace
