// The one way JSON state reaches the disk: UTF-8 without BOM, 2-space indent, non-ASCII as is,
// key order kept; written to a temporary file, flushed and renamed over the target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace util {

using ojson = nlohmann::ordered_json;

// The file format: dump(2) with non-ASCII unescaped, no line break after the last brace.
std::string format_json(const ojson& value);
// Writes atomically (temporary file in the same folder, fsync, rename). Throws on failure;
// the previous file stays in place.
void write_json_file(const std::filesystem::path& path, const ojson& value);
// Same, through a fixed temporary name (accounts.json.tmp); the caller serialises its writers.
void write_json_file(const std::filesystem::path& path, const ojson& value, const std::filesystem::path& temp_path);
// Writes raw bytes the same atomic way.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       const std::filesystem::path& temp_path);
// Reads a whole file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Parses strictly (a byte-order mark or empty text is an error); throws nlohmann::json::exception.
ojson parse_json(const std::string& text);

}  // namespace util
