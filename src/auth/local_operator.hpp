// The control window's signed-in account. It acts only for requests from this PC that carry no
// session, so the window's sign-in never hands rights to other machines on the network.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/current_user.hpp"

namespace auth {

class LocalOperator {
public:
    void set(const UserInfo& info);
    void clear();
    std::optional<UserInfo> get();

private:
    std::mutex mutex_;
    std::optional<UserInfo> info_;
};

// Loopback (127.0.0.0/8, ::1, and their IPv4-mapped forms) or one of `own_addresses`.
bool is_local_peer(std::string_view peer, const std::vector<std::string>& own_addresses);
// This PC's interface addresses (IPv4 and IPv6), as text.
std::vector<std::string> own_interface_addresses();
// is_local_peer against the current interface addresses.
bool is_from_this_pc(std::string_view peer);

}  // namespace auth
