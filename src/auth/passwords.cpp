#include "auth/passwords.hpp"

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace auth {

namespace {

// OWASP's argon2id minimum (t=2, m=19 MiB): a class of 50 students hashes in seconds.
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;
constexpr std::string_view kHashPrefix = "$argon2";

void ensure_sodium() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium 初始化失败");
}

}  // namespace

std::string hash_password(std::string_view plain) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), kOpsLimit, kMemLimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("密码哈希失败（内存不足）");
    }
    return std::string(out);
}

PasswordCheck verify_password(std::string_view plain, std::string_view stored) {
    if (stored.empty()) return {};
    if (stored.substr(0, kHashPrefix.size()) == kHashPrefix) {
        ensure_sodium();
        std::string hash(stored);  // libsodium wants a terminated string
        bool ok = crypto_pwhash_str_verify(hash.c_str(), plain.data(), plain.size()) == 0;
        return {ok, false};
    }
    // A plain value from before hashing: it matches once, and the caller replaces it.
    ensure_sodium();
    bool ok = plain.size() == stored.size() && sodium_memcmp(plain.data(), stored.data(), plain.size()) == 0;
    return {ok, ok};
}

}  // namespace auth
