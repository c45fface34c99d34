/*
 * Reads and writes per-folder JSON metadata and answers whether a folder, or an ancestor below its
 * teacher folder, carries a truthy flag. load_folder_meta feeds has_flag through is_truthy.
 * check_path_permission walks from the deepest folder of a site-relative path upward.
 * get_all_accessible_folders walks every teacher folder down to a depth limit, listing each
 * sub-folder that check_path_permission accepts, together with that sub-folder's own metadata.
 * Missing, unreadable or non-object metadata reads as {} and so sets no flag.
 */
#include "sites/folder_meta.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include "util/json_file.hpp"
#include "util/text.hpp"

namespace sites {

namespace fs = std::filesystem;

ojson load_folder_meta(const fs::path& folder) {
    fs::path file = folder / FOLDER_META_FILE;
    std::error_code ec;
    // is_regular_file follows links. An error or a missing file gives {} rather than an exception.
    if (!fs::is_regular_file(file, ec)) return ojson::object();
    try {
        ojson meta = util::parse_json(util::read_file(file));
        if (meta.is_object()) return meta;
    } catch (const std::exception&) {
        // Damaged metadata reads as none: no flag is set.
    }
    return ojson::object();
}

bool save_folder_meta(const fs::path& folder, const ojson& meta, util::Log& log) {
    try {
        std::error_code ec;
        // The folder must already exist. This failure is thrown into the catch below so it is
        // logged and turned into false, like write errors.
        if (!fs::is_directory(folder, ec)) {
            throw std::runtime_error("文件夹不存在: " + folder.string());
        }
        util::write_json_file(folder / FOLDER_META_FILE, meta);
        return true;
    } catch (const std::exception& e) {
        log.line(std::string("保存元数据失败: ") + e.what());
        return false;
    }
}

// Follows the usual JSON-to-boolean rule: 0, 0.0, "", [] and {} are unset. So "public": "false",
// being a non-empty string, counts as set.
bool is_truthy(const ojson& value) {
    switch (value.type()) {
        case ojson::value_t::null:
        case ojson::value_t::discarded:
            return false;
        case ojson::value_t::boolean:
            return value.get<bool>();
        case ojson::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case ojson::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case ojson::value_t::number_float:
            return value.get<double>() != 0.0;
        case ojson::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case ojson::value_t::array:
        case ojson::value_t::object:
        case ojson::value_t::binary:
            return !value.empty();
    }
    return false;
}

bool has_flag(const ojson& meta, std::string_view flag) {
    if (!meta.is_object()) return false;
    auto it = meta.find(std::string(flag));
    return it != meta.end() && is_truthy(*it);
}

namespace {

// Keeps empty pieces: "a//b" gives a, "", b, and "/t" gives "", t. check_path_permission then
// rejects both.
std::vector<std::string> split_slash(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

// Sub-folders of `folder` in directory order (links to folders included), with whether each
// is a link (links are listed but never entered, so a loop cannot trap the walk).
std::vector<std::pair<fs::directory_entry, bool>> sub_folders(const fs::path& folder) {
    std::vector<std::pair<fs::directory_entry, bool>> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        // Names that are not UTF-8 cannot travel in JSON answers.
        if (!util::is_valid_utf8(it->path().filename().string())) continue;
        out.emplace_back(*it, it->is_symlink(type_ec));
    }
    return out;
}

void walk(const fs::path& site_root, const fs::path& folder, const std::string& teacher, const std::string& rel,
          int depth, std::string_view permission, int max_depth, ojson& out) {
    auto children = sub_folders(folder);
    int child_depth = depth + 1;
    // The teacher folder is depth 0, so with max_depth 5, folders one to five levels below it are
    // listed. At depth 5 this returns before listing anything deeper.
    if (child_depth > max_depth) return;  // everything further down is deeper still
    for (const auto& [child, is_link] : children) {
        std::string name = child.path().filename().string();
        std::string child_rel = rel + "/" + name;
        // Each child is judged on its own path, so a flag on any ancestor below the teacher folder
        // covers it even when the child has no metadata of its own.
        if (check_path_permission(site_root, child_rel, permission)) {
            ojson entry = ojson::object();
            entry["teacher"] = teacher;
            entry["folderName"] = name;
            entry["path"] = child_rel;
            entry["meta"] = load_folder_meta(child.path());
            out.push_back(std::move(entry));
        }
    }
    // A second pass recurses only after every child of this folder is listed, so entries come
    // grouped per folder. Links are listed above but never entered.
    for (const auto& [child, is_link] : children) {
        if (is_link) continue;
        std::string name = child.path().filename().string();
        walk(site_root, child.path(), teacher, rel + "/" + name, child_depth, permission, max_depth, out);
    }
}

}  // namespace

bool check_path_permission(const fs::path& site_root, std::string_view full_path,
                           std::string_view required_permission) {
    // parts[0] is the teacher folder and must be followed by at least one more component.
    auto parts = split_slash(full_path);
    if (parts.size() < 2) return false;
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) return false;
    }
    // Checks from the deepest folder up to the one just below the teacher. For "t/a/b" it tests
    // t/a/b, then t/a, and never t itself. k stops at 1, so the unsigned counter never wraps.
    for (std::size_t k = parts.size() - 1; k >= 1; --k) {
        fs::path folder = site_root / parts[0];
        for (std::size_t i = 1; i <= k; ++i) folder /= parts[i];
        std::error_code ec;
        // Missing folders are skipped rather than failing, so a flagged ancestor still covers a
        // path that does not exist yet.
        if (fs::is_directory(folder, ec) && has_flag(load_folder_meta(folder), required_permission)) return true;
    }
    return false;
}

ojson get_all_accessible_folders(const fs::path& site_root, std::string_view permission_type, int max_depth,
                                 const std::optional<std::string>& teacher_filter) {
    ojson out = ojson::array();
    std::error_code ec;
    if (!fs::is_directory(site_root, ec)) return out;
    for (const auto& [teacher_dir, is_link] : sub_folders(site_root)) {
        std::string teacher = teacher_dir.path().filename().string();
        // An empty filter acts like no filter.
        if (teacher_filter && !teacher_filter->empty() && teacher != *teacher_filter) continue;
        walk(site_root, teacher_dir.path(), teacher, teacher, 0, permission_type, max_depth, out);
    }
    return out;
}

}  // namespace sites
