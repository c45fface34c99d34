// The password rule: argon2id hashes (libsodium); plain values stored earlier still match once
// and are then upgraded by the caller.
#pragma once

#include <string>
#include <string_view>

namespace auth {

struct PasswordCheck {
    bool matches = false;
    bool needs_upgrade = false;
};

std::string hash_password(std::string_view plain);
PasswordCheck verify_password(std::string_view plain, std::string_view stored);

}  // namespace auth
