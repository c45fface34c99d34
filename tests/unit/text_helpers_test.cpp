/*
 * Unit tests that fix the behaviour of the store helpers and the util text and time functions. The
 * helpers covered are filename cleaning, phone and email checks, and random reset tokens and SMS
 * codes. Most tests are tables that pair an input with its expected result, and each loop streams
 * the input so a failure names its row. The local helpers repeat and all_lower_hex only build
 * inputs or check outputs. No test shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "store/helpers.hpp"
#include "util/text.hpp"
#include "util/time_format.hpp"

namespace {

// Concatenates piece count times, and a count of zero or less gives an empty string. For example,
// repeat("课", 2) is six bytes but two characters.
std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

struct FilenameCase {
    std::string input;
    std::string expected;
};

// Spaces, brackets, tabs, emoji, path separators and invalid bytes in the stem each become one
// underscore, while letters and digits from any script stay. A dot with no separator after it
// starts an extension that is kept as given, as "photo.J P@G" shows. "dir.v2/file" has a slash
// after its dot, so it is cleaned as one stem.
TEST(SecureFilename, CleansStemAndKeepsExtension) {
    const FilenameCase cases[] = {
        {"my file.txt", "my_file.txt"},
        {"report (1).pdf", "report__1_.pdf"},
        {"[draft]{v2}.html", "_draft__v2_.html"},
        {"数学 作业.docx", "数学_作业.docx"},
        {"résumé-v1_final.pdf", "résumé-v1_final.pdf"},
        {"x²y٣.txt", "x²y٣.txt"},
        {"emoji😀.png", "emoji_.png"},
        {"tab\tname.txt", "tab_name.txt"},
        {".bashrc", ".bashrc"},
        {".hidden.txt", ".hidden.txt"},
        {"a..b", "a..b"},
        {"noext", "noext"},
        {"", ""},
        {"a/b/c.txt", "a_b_c.txt"},
        {"a\\b\\c.txt", "a_b_c.txt"},
        {"dir.v2/file", "dir.v2_file"},
        {"dir/.env", "dir_.env"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"photo.J P@G", "photo.J P@G"},
        {"page.演示 文稿", "page.演示 文稿"},
        {"bad\xFFname.txt", "bad_name.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(store::secure_filename(c.input), c.expected) << c.input;
}

// The stem limit is 100 characters: 150 'a's plus ".html" comes back as 100 'a's plus ".html". A
// stem of exactly 100 is left whole, so the cut is not off by one.
TEST(SecureFilename, CutsStemToHundredCharacters) {
    EXPECT_EQ(store::secure_filename(repeat("a", 150) + ".html"), repeat("a", 100) + ".html");
    // Characters, not bytes: a Chinese letter is three bytes and still counts once.
    EXPECT_EQ(store::secure_filename(repeat("课", 150) + ".txt"), repeat("课", 100) + ".txt");
    EXPECT_EQ(store::secure_filename(repeat("b", 100) + ".x"), repeat("b", 100) + ".x");
    // The extension is never cut.
    EXPECT_EQ(store::secure_filename("s." + repeat("e", 200)), "s." + repeat("e", 200));
}

// Only 11 ASCII digits starting with 1 pass, and the table accepts 3 and 9 as the second digit but
// rejects 0 and 2. Full-width and Arabic-Indic digits fail even though they are digits in Unicode.
TEST(Validation, Phone) {
    const std::pair<std::string, bool> cases[] = {
        {"13800138000", true},
        {"19912345678", true},
        {"13000000000", true},
        {"12800138000", false},
        {"10800138000", false},
        {"23800138000", false},
        {"1380013800", false},
        {"138001380000", false},
        {"1380013800a", false},
        {"+8613800138000", false},
        {"13800138000\n", false},
        {" 13800138000", false},
        {"１３８００１３８０００", false},
        {"138\u0660\u0660138000", false},
        {"", false},
    };
    for (const auto& [phone, valid] : cases) EXPECT_EQ(store::is_valid_phone(phone), valid) << phone;
}

// "a@b..com" passing, while "a@.com", an underscore in the domain and a one-letter or numeric last
// label fail, records the current pattern exactly. Tightening the check changes this table.
TEST(Validation, Email) {
    const std::pair<std::string, bool> cases[] = {
        {"a@b.co", true},
        {"first.last+tag@sub.example.com", true},
        {"A_B%c-d@EX-AMPLE.ORG", true},
        {"a@b..com", true},
        {"a@b.c", false},
        {"a@b.c1", false},
        {"a@b.com.", false},
        {"a@.com", false},
        {"@b.com", false},
        {"a@localhost", false},
        {"a b@c.com", false},
        {"a@b@c.com", false},
        {"a@exa_mple.com", false},
        {"用户@example.com", false},
        {"a@example.com ", false},
        {"a@example.com\n", false},
        {"", false},
    };
    for (const auto& [email, valid] : cases) EXPECT_EQ(store::is_valid_email(email), valid) << email;
}

// Accepts only 0-9 and a-f, so uppercase hex fails. An empty string passes, which is why the
// token's size is checked separately.
bool all_lower_hex(const std::string& text) {
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

TEST(RandomCodes, TokensAndCodesHaveTheirForm) {
    auto token = store::generate_reset_token();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_TRUE(all_lower_hex(token));
    // Two tokens in a row differing shows they are fresh each call, not how strong they are.
    EXPECT_NE(token, store::generate_reset_token());

    auto code = store::generate_sms_code();
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9');

    // Every digit appears in every position sooner or later (no fixed leading digit).
    bool seen_zero_first = false;
    // With uniform digits, missing '0' in 400 draws has chance 0.9^400, below 1e-18. A failure
    // therefore points to a fixed leading digit, not bad luck.
    for (int i = 0; i < 400 && !seen_zero_first; ++i) seen_zero_first = store::generate_sms_code()[0] == '0';
    EXPECT_TRUE(seen_zero_first);
}

// The false cases cover overlong forms, surrogate halves, code points above U+10FFFF, truncated
// sequences, a lone 0xFF and stray continuation bytes.
TEST(Utf8, Validity) {
    const std::pair<std::string, bool> cases[] = {
        {"abc", true},
        {"中文", true},
        {"\xF0\x9F\x98\x80", true},
        {"", true},
        {"\xC0\xAF", false},
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false},
        {"\xE4\xB8", false},
        {"\xFF", false},
        {"a\x80", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(util::is_valid_utf8(text), valid);
}

TEST(Utf8, CountsAndCutsCodePoints) {
    EXPECT_EQ(util::utf8_length("中文abc"), 5u);
    // Counts code points, not bytes: three of "中文abc" are two three-byte letters plus 'a'. Asking
    // for more than exist returns the whole string.
    EXPECT_EQ(util::utf8_prefix("中文abc", 3), "中文a");
    EXPECT_EQ(util::utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(util::utf8_prefix("ab", 0), "");
    EXPECT_EQ(util::trim(" \t x y \r\n"), "x y");
    EXPECT_TRUE(util::starts_with_ci("Bearer abc", "bearer "));
    EXPECT_TRUE(util::equals_ci("Content-Type", "content-type"));
    EXPECT_FALSE(util::equals_ci("abc", "abd"));
}

TEST(TimeFormat, IsoLocalTime) {
    // "YYYY-MM-DDTHH:MM:SS" and ".ffffff" only when the microseconds are not zero.
    for (int i = 0; i < 20; ++i) {
        std::string now = util::now_iso();
        // 19 characters without the fraction, or 26 with ".ffffff". Twenty readings give both
        // shapes a chance to appear.
        ASSERT_TRUE(now.size() == 19 || now.size() == 26) << now;
        EXPECT_EQ(now[4], '-');
        EXPECT_EQ(now[10], 'T');
        EXPECT_EQ(now[16], ':');
        if (now.size() == 26) {
            EXPECT_EQ(now[19], '.');
            EXPECT_NE(now.substr(20), "000000");
        }
    }
    // Eight date digits, an underscore and six time digits make 15.
    EXPECT_EQ(util::now_formatted("%Y%m%d_%H%M%S").size(), 15u);
    // A lower bound only, so a value in a larger unit would also pass.
    EXPECT_GT(util::now_seconds(), 1.7e9);
}

}  // namespace
