// Putting submissions on disk so that nothing acknowledged is lost and no reader ever meets a
// half-written file: every file is written whole under a temporary name, renamed to a name
// that no other file holds yet, and flushed (file and folder) before the caller answers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace collect {

// Temporary files of an unfinished write start with this; they never end in ".json".
inline constexpr std::string_view TEMP_PREFIX = ".incoming-";

// Creates `folder` with its parents; tolerates another request creating it at the same time.
// New folders are flushed into their parents.
void ensure_folder(const std::filesystem::path& folder);

// Writes `record` as a new file `prefix` + 8 hex digits + ".json" in `folder` and returns its
// name. The digits are drawn again while the name is taken, so concurrent writers never
// overwrite each other. Flushed (file and folder) before it returns.
std::string write_new_record(const std::filesystem::path& folder, const std::string& prefix,
                             const nlohmann::ordered_json& record);

// Stores an uploaded file as `prefix` + 8 hex digits + `suffix` in `folder` (moved or copied
// from its spool file, never read into memory) and returns the name. Flushed like a record.
std::string store_upload(const std::filesystem::path& folder, const std::string& prefix, const std::string& suffix,
                         const http::FilePart& part);

// fsync of a folder, so the names just created or renamed in it survive a crash.
void sync_folder(const std::filesystem::path& folder);

}  // namespace collect
