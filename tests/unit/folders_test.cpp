// Restoring packaged defaults: missing files come back, damaged shared files are replaced,
// everything else that exists is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "app/folders.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// Creates the parent folders first; binary mode writes the bytes unchanged.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The packaged resources are a shared JSON file, a shared text file, a data file, a sample page,
// an empty folder and an uploads file; paths maps them onto the home folder.
struct Fixture {
    TempDir home;
    TempDir resources;
    util::Log log;
    app::Paths paths = app::Paths::make(home.path(), resources.path());
    Fixture() {
        write(resources.path() / "data/shared/page_templates.json", "[{\"id\": \"packaged\"}]");
        write(resources.path() / "data/shared/notes.txt", "packaged notes");
        write(resources.path() / "data/logo.txt", "packaged logo");
        write(resources.path() / "templates/teach/quiz/index.html", "<p>quiz</p>");
        fs::create_directories(resources.path() / "templates/teach/empty_folder");
        write(resources.path() / "uploads/readme.txt", "uploads");
    }
    // Drains the log, so each call returns only the messages since the previous one.
    std::string logged() {
        std::string all;
        for (auto& m : log.drain()) all += m;
        return all;
    }
};

}  // namespace

TEST(InitializeFolders, FirstStartCopiesEverythingKeepingTimes) {
    Fixture f;
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    // Backdating the packaged page by 48 hours lets the test tell a copy that keeps its times from
    // one stamped now.
    fs::last_write_time(f.resources.path() / "templates/teach/quiz/index.html", old_time);
    app::initialize_folders(f.paths, f.log);
    EXPECT_EQ(read(f.paths.teach_folder / "quiz/index.html"), "<p>quiz</p>");
    EXPECT_TRUE(fs::is_directory(f.paths.teach_folder / "empty_folder"));
    EXPECT_TRUE(fs::is_directory(f.paths.logs_folder));
    EXPECT_EQ(read(f.paths.upload_folder / "readme.txt"), "uploads");
    EXPECT_EQ(fs::last_write_time(f.paths.teach_folder / "quiz/index.html"), old_time);
    // Restoring the shared JSON file logs an [OK] line naming the target.
    EXPECT_NE(f.logged().find("[OK] 从打包资源恢复配置文件：" + (f.paths.shared_data_dir / "page_templates.json").string()),
              std::string::npos);
}

TEST(InitializeFolders, SharedFileReplacedOnlyWhenEmptyOrBroken) {
    struct Case {
        std::string existing;
        bool replaced;
    };
    // The file is replaced when it is empty, blank, an empty array or object, unparseable, or
    // preceded by extra bytes such as a byte-order mark. It is kept for any other valid JSON,
    // scalars and null included.
    const Case cases[] = {
        {"[]", true},           {"{}", true},         {"  \n\t ", true},  {"", true},
        {"[1, 2", true},        {"\xEF\xBB\xBF[1]", true}, {"\xff\xfe[1]", true},
        {"[{\"id\": \"mine\"}]", false}, {"{\"a\": 1}", false}, {"42", false}, {"\"text\"", false},
        {"null", false},        {"true", false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh fixture, so the other packaged files are copied here too, yet
        // only the shared JSON replacement may log [OK].
        Fixture f;
        const fs::path target = f.paths.shared_data_dir / "page_templates.json";
        write(target, c.existing);
        app::initialize_folders(f.paths, f.log);
        const bool replaced = read(target) == "[{\"id\": \"packaged\"}]";
        EXPECT_EQ(replaced, c.replaced) << "existing content: " << c.existing;
        EXPECT_EQ(f.logged().find("[OK]") != std::string::npos, c.replaced) << c.existing;
    }
}

TEST(InitializeFolders, OtherExistingFilesAreNeverOverwritten) {
    Fixture f;
    // The empty-or-broken rule applies only to JSON in the shared folder.
    write(f.paths.shared_data_dir / "notes.txt", "");  // not JSON: left alone even when empty
    write(f.paths.data_folder / "logo.txt", "");
    write(f.paths.teach_folder / "quiz/index.html", "teacher's own edit");
    app::initialize_folders(f.paths, f.log);
    EXPECT_EQ(read(f.paths.shared_data_dir / "notes.txt"), "");
    EXPECT_EQ(read(f.paths.data_folder / "logo.txt"), "");
    EXPECT_EQ(read(f.paths.teach_folder / "quiz/index.html"), "teacher's own edit");
}

TEST(InitializeFolders, DeletedSamplePageComesBack) {
    Fixture f;
    app::initialize_folders(f.paths, f.log);
    fs::remove(f.paths.teach_folder / "quiz/index.html");
    // A second run copies back whatever went missing since the first.
    app::initialize_folders(f.paths, f.log);
    EXPECT_EQ(read(f.paths.teach_folder / "quiz/index.html"), "<p>quiz</p>");
}
