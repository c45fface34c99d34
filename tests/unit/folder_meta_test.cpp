/*
 * Exercises per-folder metadata kept in a .task.json file in each folder of a templates tree whose
 * first level is the teacher. load_folder_meta reads the file as an ordered JSON object,
 * save_folder_meta writes it back, and has_flag decides whether a key counts as set.
 * check_path_permission walks a relative path below the teacher folder and grants a permission
 * when that folder or an ancestor flags it. get_all_accessible_folders lists the folders reached
 * that way, each with its own metadata. The Site fixture builds the tree in a fresh mkdtemp
 * folder, which TearDown deletes.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "sites/folder_meta.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using sites::ojson;

namespace {

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

class Site : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "folder-meta-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, which is why the pattern is passed as a writable
        // buffer.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        root = home / "templates";
        fs::create_directories(root / "teach");
    }
    void TearDown() override { fs::remove_all(home); }

    // Creates the folder under root and writes the given text as its metadata file.
    void flag(const std::string& folder, const std::string& json) {
        fs::create_directories(root / folder);
        write(root / folder / ".task.json", json);
    }

    fs::path home;
    fs::path root;
};

TEST(FolderFlags, Truthiness) {
    struct Case {
        const char* value;
        bool set;
    };
    // Truthiness follows JavaScript: false, null, zero, the empty string and empty arrays or
    // objects are unset, while any non-empty string, "false" and "0" included, is set.
    const Case cases[] = {
        {"true", true},   {"false", false}, {"null", false},   {"0", false},    {"0.0", false},
        {"1", true},      {"-1", true},     {"0.5", true},     {"\"\"", false}, {"\"false\"", true},
        {"\"0\"", true},  {"[]", false},    {"[0]", true},     {"{}", false},   {"{\"a\":0}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ojson meta = ojson::parse(std::string("{\"public\": ") + c.value + "}");
        EXPECT_EQ(sites::has_flag(meta, "public"), c.set);
    }
    // A missing key, or a meta value that is not an object, never counts as a set flag.
    EXPECT_FALSE(sites::has_flag(ojson::object(), "public"));
    EXPECT_FALSE(sites::has_flag(ojson::array({1}), "public"));
}

TEST_F(Site, LoadFolderMetaReadsOnlyObjects) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        ojson expected;
    };
    // Anything but a readable JSON object, including a file that starts with a byte-order mark,
    // yields an empty object rather than an error.
    const Case cases[] = {
        {"none", nullptr, ojson::object()},
        {"object", "{\"name\": \"测验\", \"public\": true}", ojson::parse("{\"name\": \"测验\", \"public\": true}")},
        {"array", "[1, 2]", ojson::object()},
        {"invalid", "{\"public\": tru", ojson::object()},
        {"empty", "", ojson::object()},
        {"bom", "\xEF\xBB\xBF{\"public\": true}", ojson::object()},
        {"string", "\"public\"", ojson::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = root / "teach" / c.name;
        fs::create_directories(folder);
        if (c.content) write(folder / ".task.json", c.content);
        EXPECT_EQ(sites::load_folder_meta(folder), c.expected);
    }
    // Key order survives a read.
    fs::path ordered = root / "teach" / "ordered";
    write(ordered / ".task.json", "{\"z\": 1, \"a\": 2}");
    // ojson keeps insertion order, so the first key is the one written first.
    EXPECT_EQ(sites::load_folder_meta(ordered).begin().key(), "z");
}

TEST_F(Site, SaveFolderMeta) {
    util::Log log;
    fs::path folder = root / "teach" / "quiz";
    fs::create_directories(folder);
    ojson meta = {{"name", "测验"}, {"public", true}};
    ASSERT_TRUE(sites::save_folder_meta(folder, meta, log));
    EXPECT_EQ(sites::load_folder_meta(folder), meta);
    std::ifstream in(folder / ".task.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("测验"), std::string::npos) << "non-ASCII is written as is";

    // Saving into a folder that does not exist fails, logs a line with the failure prefix, and
    // does not create the folder.
    EXPECT_FALSE(sites::save_folder_meta(root / "teach" / "missing", meta, log));
    EXPECT_FALSE(fs::exists(root / "teach" / "missing"));
    bool logged = false;
    for (const auto& line : log.drain()) logged |= line.rfind("保存元数据失败: ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Site, CheckPathPermissionInheritance) {
    flag("teach/a", "{\"public\": true}");
    flag("teach/deep/er", "{\"public\": true}");
    flag("teach/shared", "{\"allowOtherTeachers\": 1}");
    flag("teach/zero", "{\"public\": 0}");
    flag("teach/text", "{\"public\": \"false\"}");
    flag("teach/priv", "{}");
    // The teacher folder's own file must not make everything under it public, as the first case
    // shows.
    write(root / "teach" / ".task.json", "{\"public\": true}");  // the teacher folder's own: ignored
    fs::create_directories(root / "teach" / "pub");
    flag("teach/pub", "{\"public\": true}");

    struct Case {
        const char* path;
        const char* permission;
        bool expected;
    };
    // A flag covers the flagged folder and everything below it, whether it exists or not, but
    // never its ancestors. Only normalised paths pass: ".", "..", doubled, trailing or backslash
    // separators all fail, as do an empty path and an unflagged teacher.
    const Case cases[] = {
        {"teach", "public", false},
        {"teach/a", "public", true},
        {"teach/a/b/c.html", "public", true},  // b does not exist
        {"teach/deep", "public", false},       // a flag does not reach ancestors
        {"teach/deep/er/x", "public", true},
        {"teach/shared/x", "allowOtherTeachers", true},
        {"teach/shared/x", "public", false},
        {"teach/a", "allowOtherTeachers", false},
        {"teach/zero", "public", false},
        {"teach/text", "public", true},
        {"teach/priv", "public", false},
        {"teach/pub/../priv", "public", false},
        {"teach/./a", "public", false},
        {"teach//a", "public", false},
        {"teach/a/", "public", false},
        {"teach/a\\b", "public", false},
        {"", "public", false},
        {"other/a", "public", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.permission);
        EXPECT_EQ(sites::check_path_permission(root, c.path, c.permission), c.expected);
    }
}

TEST_F(Site, AccessibleFoldersFollowDepthAndInheritance) {
    flag("teach/pub", "{\"public\": true, \"name\": \"公开\"}");
    fs::create_directories(root / "teach/pub/l2/l3/l4/l5/l6");
    // Depth counts from the teacher folder. pub is depth 1, so the default listing ends at l5,
    // which is depth 5, and six, at depth 6, is left out even though it is flagged.
    flag("teach/x/l2/l3/l4/l5/six", "{\"public\": true}");  // six levels down: never listed
    flag("teach/x/l2/own", "{\"public\": true}");
    flag("other/shared", "{\"allowOtherTeachers\": true}");
    // A plain file at the root is not a teacher folder and is skipped.
    write(root / "stray.txt", "not a teacher");

    auto paths_of = [](const ojson& list) {
        std::set<std::string> out;
        for (const auto& entry : list) out.insert(entry["path"].get<std::string>());
        return out;
    };
    ojson all = sites::get_all_accessible_folders(root);
    EXPECT_EQ(paths_of(all), (std::set<std::string>{"teach/pub", "teach/pub/l2", "teach/pub/l2/l3",
                                                    "teach/pub/l2/l3/l4", "teach/pub/l2/l3/l4/l5",
                                                    "teach/x/l2/own"}));
    for (const auto& entry : all) {
        EXPECT_EQ(entry["teacher"], "teach");
        std::string path = entry["path"];
        // folderName is the last segment of path; teach/x/l2/own appears even though its unflagged
        // ancestors do not.
        EXPECT_EQ(entry["folderName"], path.substr(path.rfind('/') + 1));
        // Only the folder's own metadata, never the inherited flags.
        EXPECT_EQ(entry["meta"], path == "teach/pub" ? ojson::parse("{\"public\": true, \"name\": \"公开\"}")
                                 : path == "teach/x/l2/own" ? ojson::parse("{\"public\": true}")
                                                            : ojson::object());
    }
    // Key order of an entry.
    std::vector<std::string> keys;
    for (auto it = all[0].begin(); it != all[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"teacher", "folderName", "path", "meta"}));

    EXPECT_EQ(paths_of(sites::get_all_accessible_folders(root, "allowOtherTeachers")),
              (std::set<std::string>{"other/shared"}));
    // The fourth argument limits the listing to one teacher. teach has no allowOtherTeachers flag,
    // so the first call is empty, and a depth of 2 keeps only pub and pub/l2.
    EXPECT_TRUE(sites::get_all_accessible_folders(root, "allowOtherTeachers", 5, "teach").empty());
    EXPECT_EQ(paths_of(sites::get_all_accessible_folders(root, "public", 2, "teach")),
              (std::set<std::string>{"teach/pub", "teach/pub/l2"}));
    // A missing root lists nothing.
    EXPECT_TRUE(sites::get_all_accessible_folders(home / "none").empty());
}

TEST_F(Site, AccessibleFoldersListAParentBeforeItsChildren) {
    flag("teach/pub", "{\"public\": true}");
    fs::create_directories(root / "teach/pub/a/b");
    // Entries come out parent first, down each chain.
    ojson all = sites::get_all_accessible_folders(root);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["path"], "teach/pub");
    EXPECT_EQ(all[1]["path"], "teach/pub/a");
    EXPECT_EQ(all[2]["path"], "teach/pub/a/b");
}

}  // namespace
