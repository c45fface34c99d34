/*
 * Holds the control window's operator record behind a mutex and decides whether a peer address
 * belongs to this PC. Every address is turned into 16 IPv6 bytes, with IPv4 in mapped form, so
 * loopback and interface checks work the same for both families. is_from_this_pc answers loopback
 * peers without touching the interfaces. For any other peer it lists the current interface
 * addresses on each call, so an address added or removed later is seen on the next request.
 */
#include "auth/local_operator.hpp"

#include <array>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace auth {

void LocalOperator::set(const UserInfo& info) {
    std::lock_guard lock(mutex_);
    info_ = info;
}

void LocalOperator::clear() {
    std::lock_guard lock(mutex_);
    info_.reset();
}

std::optional<UserInfo> LocalOperator::get() {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so a caller never reads info_ while set or clear is
    // changing it.
    return info_;
}

namespace {

// An address as 16 bytes of IPv6, IPv4 in its mapped form, so "::ffff:10.0.0.1" equals "10.0.0.1".
std::optional<std::array<unsigned char, 16>> parse_address(std::string_view text) {
    std::string address(text);
    // inet_pton does not accept a zone suffix such as "%eth0", so it is cut off first, and the
    // scope plays no part in later comparisons.
    if (auto percent = address.find('%'); percent != std::string::npos) address.resize(percent);  // zone id
    std::array<unsigned char, 16> bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        std::memcpy(bytes.data(), &v6, 16);
        return bytes;
    }
    return std::nullopt;
}

bool is_loopback(const std::array<unsigned char, 16>& bytes) {
    static constexpr std::array<unsigned char, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes.data(), mapped_prefix.data(), 12) == 0) return bytes[12] == 127;
    static constexpr std::array<unsigned char, 16> v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == v6_loopback;
}

}  // namespace

bool is_local_peer(std::string_view peer, const std::vector<std::string>& own_addresses) {
    auto address = parse_address(peer);
    if (!address) return false;
    if (is_loopback(*address)) return true;
    // Each own address is parsed the same way, so an interface listed as IPv4 still matches a peer
    // reported in mapped IPv6 form. An own address that fails to parse gives nullopt, which never
    // equals the parsed peer.
    for (const std::string& own : own_addresses)
        if (parse_address(own) == address) return true;
    return false;
}

std::vector<std::string> own_interface_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // If getifaddrs fails, the list is empty, so only loopback peers count as this PC.
    if (getifaddrs(&list) != 0) return addresses;
    // freeifaddrs runs on every way out of the loop, including an exception thrown by
    // emplace_back.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        // An interface can have no address; such an entry is skipped rather than dereferenced.
        if (!item->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (item->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(item->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
        } else if (item->ifa_addr->sa_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(item->ifa_addr);
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) addresses.emplace_back(text);
        }
    }
    return addresses;
}

bool is_from_this_pc(std::string_view peer) {
    auto address = parse_address(peer);
    if (!address) return false;
    // Loopback needs no interface lookup, and it is by far the common case.
    if (is_loopback(*address)) return true;
    return is_local_peer(peer, own_interface_addresses());
}

}  // namespace auth
