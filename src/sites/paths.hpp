// Turning relative paths from requests into file-system paths that cannot leave the area the
// caller may act on. Every route that touches a teacher's site goes through here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sites {

// Canonical form of a path that need not exist: absolute, "." and ".." resolved, symbolic
// links of the existing part followed. nullopt when the path cannot be resolved (a loop of
// links, an embedded NUL, an unreadable folder on the way).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// True when `path` is `base` or lies below it, compared component by component (so teach2 is
// not inside teach). Both must already be canonical.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Resolves `subpath` ("/" and "\" both separate components) against a teacher's site below
// `site_root`. The base is the site root itself (root mode) when `operator_is_admin` and
// `target_teacher` is empty; otherwise the folder of `target_teacher`, or of `current_teacher`
// when the target is empty. An absolute subpath replaces the base and must still lie inside
// it; a drive-letter path ("C:\x") is never inside. nullopt when the result leaves the base.
// The result need not exist.
std::optional<std::filesystem::path> safe_join_path(const std::filesystem::path& site_root,
                                                    bool operator_is_admin,
                                                    std::string_view current_teacher,
                                                    std::string_view subpath,
                                                    std::string_view target_teacher = {});

// True when an absolute path is the canonical site root or lies below it.
bool is_in_templates(const std::filesystem::path& site_root, const std::filesystem::path& path);

// "a\b/c" → "a/b/c": the input form of site paths (the server also runs on Windows).
std::string normalize_separators(std::string_view path);

}  // namespace sites
