#include "sites/paths.hpp"

#include <cctype>
#include <cerrno>
#include <deque>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace sites {

namespace fs = std::filesystem;

namespace {

// Linux caps a path at 40 symbolic links as well.
constexpr int MAX_LINKS = 40;

void push_components_front(std::deque<std::string>& pending, const fs::path& path) {
    std::deque<std::string> parts;
    for (const auto& part : path.relative_path()) parts.push_back(part.string());
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

std::optional<std::string> read_link(const fs::path& path) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// "C:", "C:\x", "c:/x": absolute (or drive-relative) on Windows, so never inside a site.
bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

}  // namespace

std::string normalize_separators(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c == '\\') c = '/';
    }
    return out;
}

// Walks the path one component at a time like realpath(3), but keeps going lexically past the
// first component that does not exist. A dangling link is still followed, so it cannot smuggle
// a later write out of the site.
std::optional<fs::path> canonical_path(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) return std::nullopt;
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::nullopt;

    std::deque<std::string> pending;
    push_components_front(pending, absolute);
    fs::path result = "/";
    int links = 0;
    bool exists = true;  // false once a component is missing: the rest is lexical
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            result = result.parent_path();
            exists = true;  // back on a folder that was there (or the root)
            continue;
        }
        fs::path next = result / part;
        if (!exists) {
            result = std::move(next);
            continue;
        }
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            exists = false;
            result = std::move(next);
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS) return std::nullopt;
            auto target = read_link(next);
            if (!target) return std::nullopt;
            fs::path target_path(*target);
            if (target_path.is_absolute()) result = "/";
            push_components_front(pending, target_path);
            continue;
        }
        result = std::move(next);
    }
    return result;
}

bool is_within(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

std::optional<fs::path> safe_join_path(const fs::path& site_root, bool operator_is_admin,
                                       std::string_view current_teacher, std::string_view subpath,
                                       std::string_view target_teacher) {
    auto root = canonical_path(site_root);
    if (!root) return std::nullopt;

    std::optional<fs::path> base;
    if (operator_is_admin && target_teacher.empty()) {
        base = root;
    } else {
        std::string teacher = normalize_separators(target_teacher.empty() ? current_teacher : target_teacher);
        // Outside root mode the base is a teacher's own folder, never the root itself.
        if (teacher.empty() || has_drive_prefix(teacher)) return std::nullopt;
        base = canonical_path(*root / fs::path(teacher));
        if (!base || *base == *root || !is_within(*base, *root)) return std::nullopt;
    }

    std::string relative = normalize_separators(subpath);
    if (relative.empty()) return base;
    if (has_drive_prefix(relative)) return std::nullopt;
    fs::path joined = relative.front() == '/' ? fs::path(relative) : *base / fs::path(relative);
    auto result = canonical_path(joined);
    if (!result || !is_within(*result, *base)) return std::nullopt;
    return result;
}

bool is_in_templates(const fs::path& site_root, const fs::path& path) {
    auto root = canonical_path(site_root);
    auto resolved = canonical_path(path);
    return root && resolved && is_within(*resolved, *root);
}

}  // namespace sites
