#pragma once
// Default routes and interface state, read from the kernel's /proc tables and interface ioctls.
// Nothing here throws; what cannot be read is nothing.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumaris::platform::reachability {

struct DefaultRoute {
    std::string interface;
    bool viaGateway = false;
};

// The usable default routes (up, not rejecting) of /proc/net/route and /proc/net/ipv6_route texts.
std::vector<DefaultRoute> ParseIpv4Routes(const std::string& text);
std::vector<DefaultRoute> ParseIpv6Routes(const std::string& text);

// Both tables of <procNet> (IPv4 first); nothing when neither can be read.
std::optional<std::vector<DefaultRoute>> ReadDefaultRoutes(const std::string& procNet = "/proc/net");

// The interface's IFF_* flags, asked of the kernel in the caller's network namespace.
std::optional<uint32_t> InterfaceFlags(const std::string& name);

// The interface's 6-byte hardware address; nothing for interfaces without an Ethernet-style one.
std::optional<std::array<uint8_t, 6>> InterfaceHardwareAddress(const std::string& name);

}  // namespace lumaris::platform::reachability
