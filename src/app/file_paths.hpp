// Path safety for the file routes: a path taken from a request may only ever name something
// inside the folder it is served from, whatever its encoding or the links on the way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The components of a request path: "/" and "\" both separate, empty and "." parts dropped.
std::vector<std::string> path_segments(std::string_view relative);

// The file that `relative` names inside `base`, symbolic links resolved, or nothing when the
// text is unsafe (NUL byte, absolute path, drive letter, a ".." part) or the resolved path does
// not lie inside the resolved `base`. The file need not exist.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& base,
                                                    std::string_view relative);

}  // namespace app
