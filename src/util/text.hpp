// Text helpers shared by every subsystem. "Characters" are Unicode code points.
#pragma once

#include <string>
#include <string_view>

namespace util {

bool is_valid_utf8(std::string_view text);
// Number of code points.
std::size_t utf8_length(std::string_view text);
// First `count` code points.
std::string utf8_prefix(std::string_view text, std::size_t count);
std::string to_lower_ascii(std::string_view text);
std::string trim(std::string_view text);
bool starts_with_ci(std::string_view text, std::string_view prefix);
bool equals_ci(std::string_view a, std::string_view b);
std::string hex_encode(const unsigned char* data, std::size_t size);
// Random bytes from the system's secure source, as lowercase hex (2 digits a byte).
std::string random_hex(std::size_t bytes);

}  // namespace util
