/*
 * Validates UTF-8, counts and cuts code points, does ASCII-only case folding and trimming, and
 * writes bytes as hex. random_hex fills a buffer from libsodium and hands it to hex_encode.
 * utf8_length and utf8_prefix look only at whether a byte is a continuation byte, so their counts
 * match code points only for valid UTF-8.
 */
#include "util/text.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace util {

namespace {
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        char32_t code;
        // The lead byte sets the sequence length. Bytes 0x80–0xC1 and 0xF5–0xFF are refused here,
        // because C0 and C1 could only start overlong two-byte forms.
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
            code = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            code = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid.
        if (i + length > n) return false;
        // Six bits are taken from each continuation byte. For E2 82 AC: 0x02, then (0x02<<6)|0x02
        // = 0x82, then (0x82<<6)|0x2C = 0x20AC.
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if (!is_continuation(next)) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Counts the bytes that are not of the form 10xxxxxx; for "é" (C3 A9) that is one.
std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    }
    return count;
}

// Cuts at the lead byte of code point count+1. For "aé!" with count 2 it stops at '!' and returns
// "aé". With count 0 it returns empty text, and with fewer code points it returns the whole text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Strips only the six ASCII whitespace characters; other Unicode spaces stay.
std::string trim(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ci(text.substr(0, prefix.size()), prefix);
}

bool equals_ci(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string hex_encode(const unsigned char* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so byte 0xA5 becomes "a5".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    // sodium_init may be called more than once; only a negative result means failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium 初始化失败");
    std::vector<unsigned char> buffer(bytes);
    randombytes_buf(buffer.data(), buffer.size());
    return hex_encode(buffer.data(), buffer.size());
}

}  // namespace util
