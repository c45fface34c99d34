/*
 * Fills the secret settings from environment variables and derives every program folder from the
 * home and resources directories.
 */
#include "app/settings.hpp"

#include <cstdlib>

namespace app {

namespace {
// An unset variable and an empty one both give "".
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}
}  // namespace

// All five fields are overwritten even when a variable is unset, so a value set on base beforehand
// becomes "".
Settings Settings::with_environment(Settings base) {
    base.initial_password = env("INITIAL_PASSWORD");
    base.secret_key = env("SECRET_KEY");
    base.captcha_test_code = env("CAPTCHA_TEST_CODE");
    base.ai_temp_key = env("AI_TEMP_KEY");
    base.ssl_cert_file = env("SSL_CERT_FILE");
    return base;
}

// Every folder hangs off exe_dir: with home "/opt/app", data is "/opt/app/data" and the account
// file is "/opt/app/data/accounts.json".
Paths Paths::make(const std::filesystem::path& home, const std::filesystem::path& resources) {
    Paths p;
    p.exe_dir = std::filesystem::absolute(home).lexically_normal();
    // lexically_normal keeps a trailing separator as an empty filename, so "/opt/app/" stays as it
    // is; taking parent_path turns it into "/opt/app".
    if (!p.exe_dir.has_filename()) p.exe_dir = p.exe_dir.parent_path();
    p.template_folder = p.exe_dir / "templates";
    p.teach_folder = p.template_folder / "teach";
    p.upload_folder = p.exe_dir / "uploads";
    p.template_attachment_folder = p.upload_folder / "template_attachments";
    p.data_folder = p.exe_dir / "data";
    p.shared_data_dir = p.data_folder / "shared";
    p.accounts_file = p.data_folder / "accounts.json";
    p.logs_folder = p.exe_dir / "logs";
    p.secrets_folder = p.exe_dir / "secrets";
    p.resources = std::filesystem::absolute(resources).lexically_normal();
    if (!p.resources.has_filename()) p.resources = p.resources.parent_path();
    return p;
}

std::filesystem::path Paths::resource_path(std::string_view relative) const {
    return resources / std::filesystem::path(std::string(relative));
}

}  // namespace app
