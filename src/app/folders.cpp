/*
 * Copies the packaged default folders into the program folder. initialize_folders walks four
 * packaged-to-target pairs. restore_pair mirrors each tree: it creates directories and copies
 * missing files. For JSON files under data/shared, it also replaces existing ones that
 * shared_file_needs_restore judges unusable. Every copy keeps the source's modification time.
 */
#include "app/folders.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace app {

namespace {

void copy_keeping_time(const fs::path& source, const fs::path& target) {
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::last_write_time(target, fs::last_write_time(source));
}

// Backslashes are turned into slashes before the search, so the "data/shared" test works for
// either separator and for any depth below it.
bool is_shared_data_file(const fs::path& destination) {
    std::string text = destination.generic_string();
    for (char& c : text)
        if (c == '\\') c = '/';
    return destination.filename().string().ends_with(".json") && text.find("data/shared") != std::string::npos;
}

void restore_pair(const fs::path& packaged, const fs::path& target, util::Log& log) {
    fs::create_directories(target);
    // The target folder is created even when nothing is packaged for it.
    if (!fs::is_directory(packaged)) return;
    for (auto it = fs::recursive_directory_iterator(packaged); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), packaged);
        const fs::path destination = target / relative;
        if (it->is_directory()) {
            fs::create_directories(destination);
            continue;
        }
        if (!it->is_regular_file()) continue;
        if (is_shared_data_file(destination)) {
            // Example: an existing data/shared/x.json holding "{}" or only spaces is overwritten,
            // while one holding "[1]" or "0" is kept.
            if (!fs::exists(destination) || shared_file_needs_restore(destination)) {
                copy_keeping_time(it->path(), destination);
                log.line("[OK] 从打包资源恢复配置文件：" + destination.string());
            }
            continue;
        }
        // Other files are copied only when absent, so local edits survive every restart.
        if (!fs::exists(destination)) copy_keeping_time(it->path(), destination);
    }
}

}  // namespace

bool shared_file_needs_restore(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened counts as needing restore.
    if (!in) return true;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    if (util::trim(text).empty()) return true;
    // A byte-order mark is not JSON text.
    if (text.starts_with("\xEF\xBB\xBF")) return true;
    if (!util::is_valid_utf8(text)) return true;
    try {
        auto value = nlohmann::json::parse(text);
        // An empty object or array means restore; any other valid JSON, scalars included, is kept.
        if (value.is_array() || value.is_object()) return value.empty();
        return false;
    } catch (const nlohmann::json::exception&) {
        return true;
    }
}

void initialize_folders(const Paths& paths, util::Log& log) {
    const std::pair<const char*, fs::path> pairs[] = {
        {"uploads", paths.upload_folder},
        {"data", paths.data_folder},
        {"templates/teach", paths.teach_folder},
        {"logs", paths.logs_folder},
    };
    for (const auto& [packaged, target] : pairs) restore_pair(paths.resource_path(packaged), target, log);
}

}  // namespace app
