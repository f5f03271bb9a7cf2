/*
 * Reads the kernel's text route tables and asks it about single interfaces by name. The two
 * parsers reduce each table to its default routes, dropping rows that are damaged, down or
 * rejecting, so a bad line costs only itself. Interface lookups open a short-lived socket per call
 * and keep no state, and a failed one comes back as an empty optional.
 */
#include "platform/reachability/Routes.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace lumaris::platform::reachability {
namespace {

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// At most 8 digits, so the value fits 32 bits, and the whole text must be consumed: 0003 gives 3,
// zz fails.
bool ParseHex(const std::string& text, unsigned long& out) {
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 16);
    return end && *end == '\0';
}

bool AllZero(const std::string& hex) {
    return !hex.empty() && hex.find_first_not_of('0') == std::string::npos;
}

bool Usable(unsigned long flags) {
    return (flags & RTF_UP) && !(flags & RTF_REJECT);
}

// Runs an interface ioctl on a datagram socket of the caller's namespace.
bool InterfaceIoctl(const std::string& name, unsigned long request, ifreq& req) {
    // IFNAMSIZ counts the closing zero byte, so a name that leaves no room for it is refused
    // before the memcpy; the memset supplies that byte.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::memset(&req, 0, sizeof req);
    std::memcpy(req.ifr_name, name.data(), name.size());
    bool ok = ::ioctl(fd, request, &req) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Iface Destination Gateway Flags RefCnt Use Metric Mask ...
std::vector<DefaultRoute> ParseIpv4Routes(const std::string& text) {
    std::vector<DefaultRoute> routes;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flagsText, refs, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flagsText >> refs >> use >> metric >> mask)) continue;
        unsigned long flags = 0;
        if (!ParseHex(flagsText, flags) || !AllZero(dest) || !AllZero(mask) || !Usable(flags)) continue;
        routes.push_back({iface, (flags & RTF_GATEWAY) != 0});
    }
    return routes;
}

// dest destlen src srclen nexthop metric refcnt use flags iface
std::vector<DefaultRoute> ParseIpv6Routes(const std::string& text) {
    std::vector<DefaultRoute> routes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string dest, destLen, src, srcLen, nextHop, metric, refs, use, flagsText, iface;
        if (!(fields >> dest >> destLen >> src >> srcLen >> nextHop >> metric >> refs >> use >> flagsText >> iface))
            continue;
        unsigned long flags = 0;
        if (dest.size() != 32 || !AllZero(dest) || destLen != "00" || !ParseHex(flagsText, flags) || !Usable(flags))
            continue;
        // A default route on lo would keep the list non-empty, and DeriveFlags would then answer
        // kConnectionRequired instead of 0.
        if (iface == "lo") continue;
        routes.push_back({iface, (flags & RTF_GATEWAY) != 0});
    }
    return routes;
}

std::optional<std::vector<DefaultRoute>> ReadDefaultRoutes(const std::string& procNet) {
    std::string v4, v6;
    bool haveV4 = ReadFile(procNet + "/route", v4);
    bool haveV6 = ReadFile(procNet + "/ipv6_route", v6);
    // One readable table is enough: the other's text stays empty and yields no rows. An empty list
    // therefore means no default route was found, not that both reads failed.
    if (!haveV4 && !haveV6) return std::nullopt;
    std::vector<DefaultRoute> routes = ParseIpv4Routes(v4);
    for (auto& r : ParseIpv6Routes(v6)) routes.push_back(std::move(r));
    return routes;
}

std::optional<uint32_t> InterfaceFlags(const std::string& name) {
    ifreq req;
    if (!InterfaceIoctl(name, SIOCGIFFLAGS, req)) return std::nullopt;
    // ifr_flags is a signed short; going through uint16_t stops 0x8000 from widening to
    // 0xFFFF8000.
    return static_cast<uint16_t>(req.ifr_flags);
}

std::optional<std::array<uint8_t, 6>> InterfaceHardwareAddress(const std::string& name) {
    ifreq req;
    // The first 6 bytes of sa_data are an Ethernet address only for this type; loopback, for one,
    // answers with another and is refused.
    if (!InterfaceIoctl(name, SIOCGIFHWADDR, req) || req.ifr_hwaddr.sa_family != ARPHRD_ETHER) return std::nullopt;
    std::array<uint8_t, 6> address{};
    std::memcpy(address.data(), req.ifr_hwaddr.sa_data, address.size());
    return address;
}

}  // namespace lumaris::platform::reachability
