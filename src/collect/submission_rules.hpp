// The naming rules of submissions: which teacher folder a request may name, which ids may go
// into folder and file names, and which uploads are accepted.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace collect {

inline constexpr std::array<std::string_view, 14> ALLOWED_EXTENSIONS = {
    "txt", "pdf", "png", "jpg", "jpeg", "gif", "doc", "docx", "zip", "ppt", "pptx", "xls", "xlsx", "rar"};

// The teacher folder for a name from a request (need not exist), or nullopt: a name holding
// "..", "/", "\" or NUL, or one that does not lead strictly below the site root.
std::optional<std::filesystem::path> safe_teacher_path(const std::filesystem::path& site_root,
                                                       std::string_view teacher);

// Activity and student ids become folder and file names: no "/", "\", "..", NUL; an activity
// id is not "." either (that would name the data folder itself).
bool is_safe_activity_id(std::string_view activity_id);
bool is_safe_student_id(std::string_view student_id);

// The lower-case text after the last "." of a name; nullopt when there is no ".".
std::optional<std::string> file_extension(std::string_view filename);
// The name has an extension listed in ALLOWED_EXTENSIONS.
bool allowed_file(std::string_view filename);

// A submitted value as it appears in a file name: text as is, numbers in decimal, true/false
// as "True"/"False" (the form pages and older records have always used).
std::string value_as_name_text(const nlohmann::ordered_json& value);

}  // namespace collect
