// Restores the packaged default folders into the program folder at every start.
#pragma once

#include "app/settings.hpp"
#include "util/log.hpp"

namespace app {

// uploads, data, templates/teach and logs from the packaged resources: missing files come
// back; shared data files that are empty or broken are replaced; nothing else is overwritten.
// Throws std::filesystem::filesystem_error on a failed copy.
void initialize_folders(const Paths& paths, util::Log& log);

// Whether an existing shared data file must be replaced by the packaged one.
bool shared_file_needs_restore(const std::filesystem::path& file);

}  // namespace app
