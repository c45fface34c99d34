// A throw-away program folder with its own log, for the store tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "util/log.hpp"

namespace store_test {

namespace fs = std::filesystem;

// Creates a unique folder under the system temp directory on construction and removes it
// recursively on destruction. Copying is deleted so that two objects never remove the same folder.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "classroom-store-XXXXXX").string();
        // Throwing here means no TempFolder ever exists without a folder behind it.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing if the removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Returns the file's bytes unchanged. A missing file yields "", because nothing is inserted into
// out.
inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Parent folders are created first, so a test can plant a file where the store has not yet made a
// folder.
inline void write_bytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every line the log received so far, as one text.
inline std::string logged(util::Log& log) {
    std::string all;
    // Because the messages are drained, each call returns only what was logged since the previous
    // call; tests also call it just to discard lines.
    for (auto& message : log.drain()) all += message;
    return all;
}

// Returns bare file names, not full paths, in the iterator's unspecified order.
inline std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
    return out;
}

// folder is declared before paths, so folder.path() already exists when paths is built from it.
struct Home {
    TempFolder folder;
    util::Log log;
    app::Paths paths = app::Paths::make(folder.path(), folder.path() / "resources");
};

}  // namespace store_test
