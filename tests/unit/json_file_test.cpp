/*
 * Checks the JSON file helpers. format_json prints two-space indented, insertion-ordered text with
 * raw UTF-8 and no final newline. write_json_file replaces a file whole through a temporary file,
 * optionally at a given path, and throws on failure with the old file untouched. parse_json
 * accepts only one strict JSON value, and read_file reads any regular file byte for byte.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store_fixture.hpp"
#include "util/json_file.hpp"

namespace {

using store_test::read_bytes;
using util::ojson;

TEST(JsonFile, FormatIsTwoSpaceIndentRawUnicodeOrderedNoFinalNewline) {
    ojson value = ojson::object();
    value["zeta"] = "中文 é";
    value["alpha"] = ojson::array({1, ojson::object(), ojson::array()});
    value["empty"] = ojson::object();
    value["nested"] = {{"b", true}, {"a", nullptr}};
    const std::string expected =
        "{\n"
        "  \"zeta\": \"中文 é\",\n"
        "  \"alpha\": [\n"
        "    1,\n"
        "    {},\n"
        "    []\n"
        "  ],\n"
        "  \"empty\": {},\n"
        "  \"nested\": {\n"
        "    \"b\": true,\n"
        "    \"a\": null\n"
        "  }\n"
        "}";
    // Empty containers print as {} and [] on one line.
    EXPECT_EQ(util::format_json(value), expected);
}

TEST(JsonFile, WriteReplacesWholeFileAndLeavesNoTemporary) {
    store_test::TempFolder folder;
    auto file = folder.path() / "state.json";
    util::write_json_file(file, ojson::array({"第一", 2}));
    util::write_json_file(file, ojson::array({"second"}));
    EXPECT_EQ(read_bytes(file), "[\n  \"second\"\n]");
    // A single file in the folder means the temporary file did not stay behind.
    EXPECT_EQ(store_test::files_in(folder.path()).size(), 1u);

    util::write_json_file(file, ojson::object(), folder.path() / "state.json.tmp");
    EXPECT_EQ(read_bytes(file), "{}");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "state.json.tmp"));
}

TEST(JsonFile, FailedWriteThrowsAndKeepsPreviousFile) {
    store_test::TempFolder folder;
    auto file = folder.path() / "state.json";
    util::write_json_file(file, ojson::array({1}));
    // A missing parent folder makes the write throw.
    EXPECT_THROW(util::write_json_file(folder.path() / "missing" / "x.json", ojson::array()), std::exception);
    // A value that cannot be written as UTF-8 never reaches the file.
    EXPECT_THROW(util::write_json_file(file, ojson("\xFF")), std::exception);
    // After both failures, the earlier content and the single file remain.
    EXPECT_EQ(read_bytes(file), "[\n  1\n]");
    EXPECT_EQ(store_test::files_in(folder.path()).size(), 1u);
}

TEST(JsonFile, ConcurrentWritersOfOneFileNeverMix) {
    store_test::TempFolder folder;
    auto file = folder.path() / "shared.json";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each value carries 2000 bytes of padding, so interleaved writes would leave text
            // that does not parse as one three-element array.
            for (int i = 0; i < 25; ++i) util::write_json_file(file, ojson::array({t, i, std::string(2000, 'x')}));
        });
    }
    for (auto& thread : threads) thread.join();
    auto value = util::parse_json(read_bytes(file));
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.size(), 3u);
    EXPECT_EQ(store_test::files_in(folder.path()).size(), 1u);
}

TEST(JsonFile, ParseIsStrict) {
    // Empty or blank text, a byte-order mark, trailing commas or trailing text, comments and
    // single quotes all throw.
    const std::string bad[] = {"", "   ", "\xEF\xBB\xBF{}", "{\"a\": 1,}", "{} x", "// c\n{}", "{'a': 1}"};
    for (const auto& text : bad) EXPECT_THROW(util::parse_json(text), nlohmann::json::exception) << text;
    auto value = util::parse_json("{\"b\": 1, \"a\": [\"中\"]}");
    EXPECT_EQ(value.begin().key(), "b");  // order as read
    EXPECT_EQ(value["a"][0], "中");
}

TEST(JsonFile, ReadingWhatIsNoFileThrows) {
    store_test::TempFolder folder;
    EXPECT_THROW(util::read_file(folder.path() / "nope.json"), std::runtime_error);
    // A folder is not a file, so reading one throws just like a missing path.
    EXPECT_THROW(util::read_file(folder.path()), std::runtime_error);
    store_test::write_bytes(folder.path() / "big.bin", std::string(200000, '\0') + "end");
    // All 200000 NUL bytes plus "end" must come back, so reading does not stop at a NUL.
    EXPECT_EQ(util::read_file(folder.path() / "big.bin").size(), 200003u);
}

}  // namespace
