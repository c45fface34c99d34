/*
 * Checks phone numbers and e-mail addresses byte by byte in ASCII, cleans upload file names by
 * Unicode category through utf8proc, and draws reset tokens and SMS codes from secure random
 * sources. secure_filename splits off the extension and hands only the stem to clean_stem, which
 * walks it one UTF-8 sequence at a time.
 */
#include "store/helpers.hpp"

#include <sodium.h>
#include <utf8proc.h>

#include <stdexcept>

#include "util/text.hpp"

namespace store {

namespace {

// Accepts the Unicode letter categories (Lu, Ll, Lt, Lm, Lo) and number categories (Nd, Nl, No),
// so letters and digits of any script pass, not only ASCII ones.
bool is_letter_or_digit(utf8proc_int32_t code) {
    switch (utf8proc_category(code)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Every character of the stem that is not a letter, digit, "_", "." or "-" becomes "_";
// a byte that starts no valid UTF-8 sequence counts as one such character.
std::string clean_stem(std::string_view stem) {
    std::string out;
    out.reserve(stem.size());
    std::size_t i = 0;
    while (i < stem.size()) {
        utf8proc_int32_t code = 0;
        auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(stem.data() + i),
                                       static_cast<utf8proc_ssize_t>(stem.size() - i), &code);
        // utf8proc_iterate gives a non-positive length for a malformed sequence; stepping one byte
        // lets the walk resync, so a lone 0xFF byte becomes one "_".
        if (length <= 0) {
            out.push_back('_');
            ++i;
            continue;
        }
        if (code == '_' || code == '.' || code == '-' || is_letter_or_digit(code)) {
            // A kept character is copied as its original bytes, so a two-byte letter stays two
            // bytes.
            out.append(stem.substr(i, static_cast<std::size_t>(length)));
        } else {
            out.push_back('_');
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// The stem runs from the start of the string, folder part included, so "dir/my file.txt" splits at
// the last dot into "dir/my file" and ".txt" and comes back as "dir_my_file.txt"; the extension is
// appended without cleaning.
std::string secure_filename(std::string_view filename) {
    auto separator = filename.find_last_of("/\\");
    std::size_t component_start = separator == std::string_view::npos ? 0 : separator + 1;
    auto dot = filename.rfind('.');
    std::string_view stem = filename;
    std::string_view extension;
    // A dot that opens the final component (".bashrc") starts no extension.
    if (dot != std::string_view::npos && dot > component_start) {
        stem = filename.substr(0, dot);
        extension = filename.substr(dot);
    }
    return util::utf8_prefix(clean_stem(stem), 100) + std::string(extension);
}

// ^1[3-9]\d{9}$ with ASCII digits.
bool is_valid_phone(std::string_view phone) {
    if (phone.size() != 11 || phone[0] != '1' || phone[1] < '3' || phone[1] > '9') return false;
    for (char c : phone.substr(2)) {
        if (!is_ascii_digit(c)) return false;
    }
    return true;
}

// ^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$
bool is_valid_email(std::string_view email) {
    auto at = email.find('@');
    if (at == std::string_view::npos || at == 0) return false;
    for (char c : email.substr(0, at)) {
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-')) {
            return false;
        }
    }
    std::string_view domain = email.substr(at + 1);
    for (char c : domain) {
        if (!(is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-')) return false;
    }
    // The top-level part is letters only, so only the last dot can start it.
    auto dot = domain.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view top = domain.substr(dot + 1);
    if (top.size() < 2) return false;
    for (char c : top) {
        if (!is_ascii_letter(c)) return false;
    }
    return true;
}

std::string generate_reset_token() { return util::random_hex(16); }

std::string generate_sms_code() {
    // sodium_init returns 1 when already initialised, which passes this check;
    // randombytes_uniform(10) gives each digit 0 to 9 without modulo bias, and leading zeros are
    // kept because the code is a string.
    if (sodium_init() < 0) throw std::runtime_error("libsodium 初始化失败");
    std::string code;
    for (int i = 0; i < 6; ++i) code.push_back(static_cast<char>('0' + randombytes_uniform(10)));
    return code;
}

}  // namespace store
