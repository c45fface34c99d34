// Small operations of the account store that several subsystems share.
#pragma once

#include <string>
#include <string_view>

namespace store {

// Cleans a file name: stem characters other than letters/digits of any script, "_", "." and
// "-" become "_"; stem cut to 100 characters; extension kept as it was.
std::string secure_filename(std::string_view filename);
bool is_valid_phone(std::string_view phone);
bool is_valid_email(std::string_view email);
// 32 lowercase hex digits from the secure random source.
std::string generate_reset_token();
// 6 independent uniform decimal digits.
std::string generate_sms_code();

}  // namespace store
