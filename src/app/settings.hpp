// What the program is started with: command line, environment and the folders derived from them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace app {

struct Settings {
    std::filesystem::path home;       // EXE_DIR: all writable data
    std::filesystem::path resources;  // packaged resources (read-only)
    std::optional<int> port;          // --port
    bool console = false;             // --console
    std::string initial_password;     // INITIAL_PASSWORD (empty: the generated one is used)
    std::string secret_key;           // SECRET_KEY (random when unset)
    std::string captcha_test_code;    // CAPTCHA_TEST_CODE (tests only)
    std::string ai_temp_key;          // AI_TEMP_KEY
    std::string ssl_cert_file;        // SSL_CERT_FILE: CA bundle for outgoing HTTPS

    // Reads the environment variables named above into a copy of `base`.
    static Settings with_environment(Settings base);
};

// The program folder layout. Every path is absolute and below `exe_dir`, except the resources.
struct Paths {
    std::filesystem::path exe_dir;                     // EXE_DIR
    std::filesystem::path template_folder;             // templates
    std::filesystem::path teach_folder;                // templates/teach
    std::filesystem::path upload_folder;               // uploads
    std::filesystem::path template_attachment_folder;  // uploads/template_attachments
    std::filesystem::path data_folder;                 // data
    std::filesystem::path shared_data_dir;             // data/shared
    std::filesystem::path accounts_file;               // data/accounts.json
    std::filesystem::path logs_folder;                 // logs
    std::filesystem::path secrets_folder;              // secrets (never served)
    std::filesystem::path resources;

    static Paths make(const std::filesystem::path& home, const std::filesystem::path& resources);
    // Full path of a packaged resource; never fails, even when it is missing.
    std::filesystem::path resource_path(std::string_view relative) const;
};

}  // namespace app
