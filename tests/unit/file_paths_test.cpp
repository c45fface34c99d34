// The one path check every file route relies on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/file_paths.hpp"
#include "support/test_server.hpp"

namespace fs = std::filesystem;
using app::path_segments;
using app::resolve_within;

// Both separators split, and empty and "." parts vanish while ".." is kept as a segment; for
// example, "a//b/./c\\d/" becomes a, b, c, d.
TEST(PathSegments, BothSeparatorsAndNoEmptyOrDotParts) {
    EXPECT_EQ(path_segments("a//b/./c\\d/"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(path_segments("..\\x"), (std::vector<std::string>{"..", "x"}));
    EXPECT_TRUE(path_segments("").empty());
    EXPECT_TRUE(path_segments("/./").empty());
}

// Lays out base/sub/page.html, with outside.txt and the folder elsewhere placed beside base as
// targets for escapes.
class ResolveWithin : public ::testing::Test {
protected:
    void SetUp() override {
        base = dir.path() / "base";
        fs::create_directories(base / "sub");
        std::ofstream(base / "sub" / "page.html") << "x";
        std::ofstream(dir.path() / "outside.txt") << "secret";
        fs::create_directories(dir.path() / "elsewhere");
    }
    testing_support::TempDir dir;
    fs::path base;
};

TEST_F(ResolveWithin, InsidePathsResolve) {
    // Results are compared with the canonical base, since resolve_within returns a link-free
    // absolute path.
    const fs::path root = fs::canonical(base);
    EXPECT_EQ(resolve_within(base, "sub/page.html"), root / "sub" / "page.html");
    EXPECT_EQ(resolve_within(base, "sub\\page.html"), root / "sub" / "page.html");
    EXPECT_EQ(resolve_within(base, "sub//./page.html"), root / "sub" / "page.html");
    // Missing files resolve too: whether they exist is the caller's question.
    EXPECT_EQ(resolve_within(base, "new/file.txt"), root / "new" / "file.txt");
    EXPECT_EQ(resolve_within(base, ""), root);
    // ".." counts only as a whole segment, so a name that merely contains two dots stays inside.
    EXPECT_EQ(resolve_within(base, "a..b.txt"), root / "a..b.txt");
}

TEST_F(ResolveWithin, WaysOutAreRefused) {
    // "sub/.." would land on the base itself and is still refused, so any ".." segment fails,
    // unlike the empty text, which resolves to the base. The NUL cases pass explicit lengths
    // because building the string from a char pointer would stop at the NUL.
    const std::vector<std::string> texts = {"..", "../outside.txt", "sub/../../outside.txt", "sub/..", "..\\outside.txt",
                                   "sub\\..\\..\\outside.txt", "/etc/passwd", "\\etc\\passwd", "//etc/passwd",
                                   "C:\\windows", "c:x", std::string("sub/page.html\0.txt", 18),
                                   std::string("\0", 1)};
    for (const auto& text : texts) {
        EXPECT_FALSE(resolve_within(base, text).has_value()) << text;
    }
}

TEST_F(ResolveWithin, LinksAreFollowedBeforeTheCheck) {
    // leak.txt and linkdir point out of the base, while alias.html points to a file inside it.
    fs::create_symlink(dir.path() / "outside.txt", base / "leak.txt");
    fs::create_directory_symlink(dir.path() / "elsewhere", base / "linkdir");
    fs::create_symlink(base / "sub" / "page.html", base / "alias.html");
    EXPECT_FALSE(resolve_within(base, "leak.txt").has_value());
    // A missing file under a link that leads out is refused too, so links in the existing part of
    // the path are resolved before the check.
    EXPECT_FALSE(resolve_within(base, "linkdir/new.txt").has_value());
    EXPECT_EQ(resolve_within(base, "alias.html"), fs::canonical(base / "sub" / "page.html"));

    // A base that is itself a link still serves its own files.
    fs::create_directory_symlink(base, dir.path() / "base-link");
    EXPECT_EQ(resolve_within(dir.path() / "base-link", "sub/page.html"), fs::canonical(base) / "sub" / "page.html");
    // A sibling folder whose name starts like the base is not inside it.
    fs::create_directories(dir.path() / "base2");
    fs::create_directory_symlink(dir.path() / "base2", base / "sib");
    // Containment must compare whole path components, because the sibling base2 shares base's text
    // prefix.
    EXPECT_FALSE(resolve_within(base, "sib/x").has_value());
}
