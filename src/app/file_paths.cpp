/*
 * Turns request paths into files that stay inside a base folder. path_segments splits the text.
 * resolve_within rejects unsafe text, joins the segments onto the base, and resolves both base and
 * result with weakly_canonical. It then checks, component by component, that the result still lies
 * under the base, which also catches symbolic links that lead outside.
 */
#include "app/file_paths.hpp"

#include <system_error>

namespace app {

namespace fs = std::filesystem;

// Example: "a//./b\\c/" yields ["a","b","c"]; ".." is kept as a segment so callers can refuse it.
std::vector<std::string> path_segments(std::string_view relative) {
    std::vector<std::string> segments;
    std::string current;
    auto finish = [&] {
        if (!current.empty() && current != ".") segments.push_back(current);
        current.clear();
    };
    for (char c : relative) {
        if (c == '/' || c == '\\') {
            finish();
        } else {
            current += c;
        }
    }
    finish();
    return segments;
}

namespace {

bool is_absolute_text(std::string_view relative) {
    if (!relative.empty() && (relative.front() == '/' || relative.front() == '\\')) return true;
    // "C:..." would be absolute (or drive-relative) on Windows.
    return relative.size() >= 2 && relative[1] == ':' &&
           ((relative[0] >= 'a' && relative[0] <= 'z') || (relative[0] >= 'A' && relative[0] <= 'Z'));
}

// True when `inner` equals `outer` or lies below it, compared component by component.
bool lies_within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        // An outer path ending in a separator iterates to a final empty element, which must not be
        // compared. Comparing whole components also keeps "/srv/data2" from counting as inside
        // "/srv/data".
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

}  // namespace

// Text checks come before any filesystem call. Example: base "/srv/site" and "a/./b" join to
// "/srv/site/a/b".
std::optional<fs::path> resolve_within(const fs::path& base, std::string_view relative) {
    if (relative.find('\0') != std::string_view::npos) return std::nullopt;
    if (is_absolute_text(relative)) return std::nullopt;
    auto segments = path_segments(relative);
    fs::path joined = base;
    for (const auto& segment : segments) {
        // Refused outright rather than normalized, so "a/../b" fails even though it would stay
        // inside.
        if (segment == "..") return std::nullopt;
        joined /= segment;
    }
    std::error_code error;
    fs::path root = fs::weakly_canonical(base, error);
    if (error) return std::nullopt;
    fs::path resolved = fs::weakly_canonical(joined, error);
    if (error) return std::nullopt;
    // Both paths are compared after links are resolved, so a link under base that points elsewhere
    // is refused here.
    if (!lies_within(root, resolved)) return std::nullopt;
    return resolved;
}

}  // namespace app
