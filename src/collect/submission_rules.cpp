/*
 * Checks the names a request supplies before they become paths. A teacher name must resolve to a
 * canonical folder strictly below the site root, activity and student ids must hold no path
 * syntax, and uploads are judged by the lower-cased text after their last dot.
 */
#include "collect/submission_rules.hpp"

#include <algorithm>

#include "sites/paths.hpp"
#include "util/text.hpp"

namespace collect {

namespace fs = std::filesystem;

namespace {

// Matches substrings, so "a..b" is refused as well as ".."; a lone "." passes here and is refused
// only where a caller checks it.
bool holds_path_syntax(std::string_view text) {
    return text.find("..") != std::string_view::npos || text.find('/') != std::string_view::npos ||
           text.find('\\') != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

}  // namespace

std::optional<fs::path> safe_teacher_path(const fs::path& site_root, std::string_view teacher) {
    if (teacher.empty() || holds_path_syntax(teacher)) return std::nullopt;
    auto root = sites::canonical_path(site_root);
    if (!root) return std::nullopt;
    auto folder = sites::canonical_path(*root / fs::path(std::string(teacher)));
    // "." would make the site root itself a teacher folder.
    if (!folder || *folder == *root || !sites::is_within(*folder, *root)) return std::nullopt;
    return folder;
}

bool is_safe_activity_id(std::string_view activity_id) {
    return !holds_path_syntax(activity_id) && activity_id != ".";
}

bool is_safe_student_id(std::string_view student_id) { return !holds_path_syntax(student_id); }

std::optional<std::string> file_extension(std::string_view filename) {
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // For "Report.Tar.GZ" this gives "gz"; a name ending in "." gives empty text, which no allowed
    // extension matches.
    return util::to_lower_ascii(filename.substr(dot + 1));
}

bool allowed_file(std::string_view filename) {
    auto extension = file_extension(filename);
    return extension &&
           std::find(ALLOWED_EXTENSIONS.begin(), ALLOWED_EXTENSIONS.end(), *extension) != ALLOWED_EXTENSIONS.end();
}

std::string value_as_name_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_null()) return "None";
    // Numbers, arrays and objects go through dump, so 3 becomes "3".
    return value.dump();
}

}  // namespace collect
