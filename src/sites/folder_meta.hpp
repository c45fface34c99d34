// Folder metadata (".task.json") and the two inherited folder flags: "public" and
// "allowOtherTeachers".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/log.hpp"

namespace sites {

using ojson = nlohmann::ordered_json;

inline constexpr const char* FOLDER_META_FILE = ".task.json";

// The folder's metadata object; {} when there is none, it cannot be read, or it is no object.
ojson load_folder_meta(const std::filesystem::path& folder);
// Writes ".task.json" whole (never creates the folder). False, with a log line, on failure.
bool save_folder_meta(const std::filesystem::path& folder, const ojson& meta, util::Log& log);

// A value counts as set unless it is false, null, 0, "", [] or {}.
bool is_truthy(const ojson& value);
// `meta` has `flag` with a set value.
bool has_flag(const ojson& meta, std::string_view flag);

// Whether the site-relative path (teacher/task/...) is covered by `required_permission` on
// itself or an ancestor below the teacher folder. Components that are empty, ".", ".." or
// hold "\" make it false; missing folders are skipped.
bool check_path_permission(const std::filesystem::path& site_root, std::string_view full_path,
                           std::string_view required_permission);

// Every folder covered by `permission_type`, as {"teacher", "folderName", "path", "meta"},
// down to `max_depth` levels below the teacher folders (of one teacher when a filter is given).
ojson get_all_accessible_folders(const std::filesystem::path& site_root,
                                 std::string_view permission_type = "public", int max_depth = 5,
                                 const std::optional<std::string>& teacher_filter = std::nullopt);

}  // namespace sites
