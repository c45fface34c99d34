/*
 * Tests collect's submission rules: the extension allowlist for uploaded names, the activity and
 * student id checks, value_as_name_text, and safe_teacher_path against a temporary tree with two
 * symlinks.
 */
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "collect/submission_rules.hpp"

namespace fs = std::filesystem;

namespace {

// Only the part after the last dot counts, compared case-insensitively. "a.exe.txt" passes and
// "a.txt.exe" fails. "txt" and "a." fail, ".txt" passes, a trailing space makes "jpeg " unknown,
// and "dir.txt/file" ends in "txt/file".
TEST(SubmissionRules, AllowedFile) {
    struct Case {
        const char* name;
        bool allowed;
    };
    const Case cases[] = {
        {"a.txt", true},        {"Photo.JPG", true},    {"report.final.PDF", true}, {"x.docx", true},
        {"a.rar", true},        {"a.exe", false},       {"txt", false},             {"a.", false},
        {".txt", true},         {"a.txt.exe", false},   {"a.exe.txt", true},        {"dir.txt/file", false},
        {"名字.xlsx", true},    {"a.jpeg ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(collect::allowed_file(c.name), c.allowed);
    }
    // The extension comes back lowercased, and nullopt when there is no dot.
    EXPECT_EQ(collect::file_extension("Report.PDF"), "pdf");
    EXPECT_EQ(collect::file_extension("noext"), std::nullopt);
}

TEST(SubmissionRules, Ids) {
    // Both checks refuse either separator and any "..", even inside a name such as "a..b".
    for (const char* bad : {"a/b", "a\\b", "..", "a..b", "../x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(collect::is_safe_activity_id(bad));
        EXPECT_FALSE(collect::is_safe_student_id(bad));
    }
    EXPECT_FALSE(collect::is_safe_student_id(std::string("a\0b", 3)));
    // A lone "." is refused as an activity id but accepted as a student id. Spaces, non-ASCII text
    // and single inner dots pass.
    EXPECT_FALSE(collect::is_safe_activity_id("."));
    EXPECT_TRUE(collect::is_safe_student_id("."));
    EXPECT_TRUE(collect::is_safe_activity_id("测验 1"));
    EXPECT_TRUE(collect::is_safe_student_id("2025.01"));
}

TEST(SubmissionRules, ValueAsNameText) {
    using ojson = nlohmann::ordered_json;
    EXPECT_EQ(collect::value_as_name_text(ojson("s01")), "s01");
    EXPECT_EQ(collect::value_as_name_text(ojson(5)), "5");
    EXPECT_EQ(collect::value_as_name_text(ojson(-5)), "-5");
    // true becomes "True" with a capital letter; integers become their decimal text, sign
    // included.
    EXPECT_EQ(collect::value_as_name_text(ojson(true)), "True");
}

TEST(SubmissionRules, SafeTeacherPath) {
    std::string pattern = (fs::temp_directory_path() / "teacher-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path home = fs::canonical(pattern);
    fs::path root = home / "templates";
    fs::create_directories(root / "teach");
    fs::create_directories(home / "elsewhere");
    fs::create_symlink(home / "elsewhere", root / "escape");
    fs::create_symlink(root / "teach", root / "alias");

    // The result is root/name with symlinks resolved: alias gives root/teach. The folder need not
    // exist. Empty, dot or dot-dot names, separators, absolute paths and links leading out are
    // refused.
    EXPECT_EQ(collect::safe_teacher_path(root, "teach"), root / "teach");
    EXPECT_EQ(collect::safe_teacher_path(root, "newcomer"), root / "newcomer");  // need not exist
    EXPECT_EQ(collect::safe_teacher_path(root, "alias"), root / "teach");
    for (const char* bad : {"", ".", "..", "a..b", "a/b", "a\\b", "escape", "/etc"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(collect::safe_teacher_path(root, bad));
    }
    fs::remove_all(home);
}

}  // namespace
