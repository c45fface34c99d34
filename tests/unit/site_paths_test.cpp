/*
 * Tests sites::safe_join_path, is_in_templates and is_within against a real temporary tree. SetUp
 * makes a canonical temp home with a templates root, several teacher folders and four symlinks:
 * one to a folder outside the root, one dangling, one to another folder inside the same teacher
 * site, and one pointing back at its own teacher folder. Each case expects either a path under
 * root or a refusal. The table shows how the base is chosen: root/target when a target is given,
 * otherwise the root itself for an admin, otherwise root/current. It also shows that backslashes
 * act as separators and that symlinks are resolved before the containment check.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sites/paths.hpp"

namespace fs = std::filesystem;

namespace {

class SiteRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "site-paths-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place in the writable buffer and returns null on
        // failure.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Canonical form makes the expected paths compare equal to the resolved results, even when
        // the temp directory is itself reached through a symlink.
        home = fs::canonical(pattern);
        root = home / "templates";
        // "teach2" and "teacher" are siblings whose names begin with "teach", used to show that
        // containment is not a string-prefix test.
        for (const char* dir : {"teach/quiz/sub", "teach/b", "teach2/x", "teacher", "other/task"}) {
            fs::create_directories(root / dir);
        }
        fs::create_directories(home / "outside");
        // escape leads out of the root into home/outside.
        fs::create_symlink(home / "outside", root / "teach" / "escape");
        // dangling points at a path that does not exist.
        fs::create_symlink(home / "outside" / "missing", root / "teach" / "dangling");
        // inner_link stays inside the teach site, pointing at teach/b.
        fs::create_symlink(root / "teach" / "b", root / "teach" / "inner_link");
        // loop_parent points from inside teach back at teach itself.
        fs::create_symlink(root / "teach", root / "teach" / "loop_parent");
    }
    void TearDown() override { fs::remove_all(home); }

    // The arguments are reordered relative to safe_join_path: admin moves last and defaults to
    // false.
    std::optional<fs::path> join(std::string current, std::string subpath, std::string target, bool admin = false) {
        return sites::safe_join_path(root, admin, current, subpath, target);
    }

    fs::path home;
    fs::path root;
};

TEST_F(SiteRoot, SafeJoinPathTable) {
    struct Case {
        const char* current;
        const char* subpath;
        const char* target;
        bool admin;
        std::optional<const char*> expected;  // relative to the site root; nullopt = refused
    };
    // Worked rows: "a/../b" with target teach collapses to teach/b. "missing/../b" also gives
    // teach/b although missing does not exist. "quiz\\..\\..\\teach2" climbs out of teach once
    // backslashes count as separators, so it is refused. "inner_link/x" resolves through the link
    // to teach/b/x although x does not exist. "loop_parent/quiz" becomes teach/quiz.
    const Case cases[] = {
        {"teach", "", "", false, "teach"},
        {"teach", "", "", true, ""},  // root mode
        {"admin", "teach/quiz", "", true, "teach/quiz"},
        {"teach", "a/../b", "teach", false, "teach/b"},
        {"teach", "quiz/sub/page.html", "", false, "teach/quiz/sub/page.html"},
        {"teach", "quiz\\sub\\page.html", "", false, "teach/quiz/sub/page.html"},
        {"teach", "quiz\\..\\..\\teach2", "", false, std::nullopt},
        {"teach", "../teach2/x", "teach", false, std::nullopt},
        {"teach", "../teacher", "teach", false, std::nullopt},
        {"teach", "..", "", false, std::nullopt},
        {"teach", "quiz/../..", "", false, std::nullopt},
        {"teach", "/etc", "", false, std::nullopt},
        {"teach", "/etc", "", true, std::nullopt},
        {"teach", "C:\\x", "", false, std::nullopt},
        {"teach", "c:/x", "", false, std::nullopt},
        {"teach", "\\\\server\\share", "", false, std::nullopt},
        {"teach", "", "..", false, std::nullopt},
        {"teach", "", "..", true, std::nullopt},
        {"teach", "x", "../outside", true, std::nullopt},
        {"teach", "", ".", true, std::nullopt},  // a teacher base is never the root itself
        {"", "", "", false, std::nullopt},
        {"teach", "", "other", false, "other"},  // the gate decides who may name another teacher
        {"teach", "new/deeper/file.txt", "", false, "teach/new/deeper/file.txt"},
        {"teach", "missing/../b", "", false, "teach/b"},
        {"teach", "escape", "", false, std::nullopt},
        {"teach", "escape/file.txt", "", false, std::nullopt},
        {"teach", "dangling", "", false, std::nullopt},
        {"teach", "inner_link/x", "", false, "teach/b/x"},
        {"teach", "loop_parent/quiz", "", false, "teach/quiz"},
        {"teach", "quiz/./sub/", "", false, "teach/quiz/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " | " + c.subpath + " | " + c.target + (c.admin ? " (admin)" : ""));
        auto result = join(c.current, c.subpath, c.target, c.admin);
        if (!c.expected) {
            // The streamed *result is evaluated only when the expectation fails, that is, when a
            // path came back, so it never dereferences an empty optional.
            EXPECT_FALSE(result.has_value()) << *result;
        } else {
            ASSERT_TRUE(result.has_value());
            // An empty expected string stands for the root itself.
            fs::path want = std::string(*c.expected).empty() ? root : root / *c.expected;
            EXPECT_EQ(*result, want);
        }
    }
}

// An absolute subpath is kept when it already lies inside the base and refused otherwise:
// root/teach2 is outside root/teach.
TEST_F(SiteRoot, AbsoluteSubpathInsideTheBaseIsKept) {
    auto inside = join("teach", (root / "teach" / "quiz").string(), "");
    ASSERT_TRUE(inside);
    EXPECT_EQ(*inside, root / "teach" / "quiz");
    EXPECT_FALSE(join("teach", (root / "teach2").string(), ""));
}

TEST_F(SiteRoot, EmbeddedNulIsRefused) {
    // The literal has a NUL at index 1. Building it with length 10 keeps the rest of the bytes, so
    // the whole string is passed in, and it is refused.
    EXPECT_FALSE(sites::safe_join_path(root, false, "teach", std::string("a\0/../../x", 10)));
}

// When the site root is reached through a symlink, the result is expressed under the resolved
// root, not under root_link.
TEST_F(SiteRoot, SymlinkedSiteRootStillContains) {
    fs::create_symlink(root, home / "root_link");
    auto result = sites::safe_join_path(home / "root_link", false, "teach", "quiz");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, root / "teach" / "quiz");
}

// The root itself and a missing child inside it count as inside. templates2 does not (no prefix
// match), the escape link resolves outside, and root/../outside normalises outside.
TEST_F(SiteRoot, IsInTemplates) {
    EXPECT_TRUE(sites::is_in_templates(root, root));
    EXPECT_TRUE(sites::is_in_templates(root, root / "teach" / "nope"));
    EXPECT_FALSE(sites::is_in_templates(root, home / "templates2"));
    EXPECT_FALSE(sites::is_in_templates(root, home));
    EXPECT_FALSE(sites::is_in_templates(root, root / "teach" / "escape"));
    EXPECT_FALSE(sites::is_in_templates(root, root / ".." / "outside"));
}

TEST(SitePaths, IsWithinComparesWholeComponents) {
    // Components are compared whole: /a/teacher is not within /a/teach, and a trailing slash on
    // the base makes no difference.
    EXPECT_TRUE(sites::is_within("/a/teach", "/a/teach"));
    EXPECT_TRUE(sites::is_within("/a/teach/x", "/a/teach"));
    EXPECT_FALSE(sites::is_within("/a/teacher", "/a/teach"));
    EXPECT_FALSE(sites::is_within("/a", "/a/teach"));
    EXPECT_TRUE(sites::is_within("/a/teach/x", "/a/teach/"));
}

}  // namespace
