/*
 * Turns the bytes of rtnetlink messages into a table of link flags by interface index and a list
 * of default routes. ParseBatch walks the messages of one buffer and hands link and route bodies
 * to their parsers, which add to the caller's Tables, so results build up over several calls.
 * Headers are copied out with memcpy, since the buffer need not be aligned for them, and each
 * length is checked before use. FromKernel judges a sender's address separately; ParseBatch sees
 * only bytes.
 */
#include "platform/reachability/Netlink.h"

#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace lumaris::platform::reachability::netlink {
namespace {

// The attributes of a message body, each checked against the bytes left.
template <class Visit>
void ForEachAttribute(const unsigned char* data, size_t length, Visit visit) {
    while (length >= sizeof(rtattr)) {
        rtattr attr;
        std::memcpy(&attr, data, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > length) return;
        visit(attr.rta_type, data + RTA_LENGTH(0), static_cast<size_t>(attr.rta_len - RTA_LENGTH(0)));
        const size_t step = RTA_ALIGN(attr.rta_len);
        // The last attribute's padding may be absent: with 5 bytes left and rta_len 5, step is 8,
        // and subtracting it would wrap the unsigned length.
        if (step >= length) return;
        data += step;
        length -= step;
    }
}

bool ReadU32(const unsigned char* data, size_t length, uint32_t& out) {
    if (length < sizeof out) return false;
    std::memcpy(&out, data, sizeof out);
    return true;
}

void ParseLink(const unsigned char* body, size_t length, bool removed, Tables& tables) {
    if (length < sizeof(ifinfomsg)) return;
    ifinfomsg info;
    std::memcpy(&info, body, sizeof info);
    if (info.ifi_index <= 0) return;
    if (removed)
        tables.linkFlags.erase(static_cast<uint32_t>(info.ifi_index));
    else
        tables.linkFlags[static_cast<uint32_t>(info.ifi_index)] = info.ifi_flags;
}

void ParseRoute(const unsigned char* body, size_t length, Tables& tables) {
    if (length < sizeof(rtmsg)) return;
    rtmsg route;
    std::memcpy(&route, body, sizeof route);
    // A destination prefix of length 0 matches every address, which makes this a default route;
    // other route types, such as blackhole, have no next hop to record.
    if (route.rtm_dst_len != 0 || route.rtm_type != RTN_UNICAST) return;
    if (route.rtm_family != AF_INET && route.rtm_family != AF_INET6) return;
    // The header's table field has only 8 bits; an RTA_TABLE attribute, when present, replaces it
    // with the full 32-bit id. A payload too short leaves the header's value.
    uint32_t table = route.rtm_table;
    uint32_t outInterface = 0;
    bool gateway = false;
    std::vector<DefaultRouteIndex> hops;
    const size_t offset = NLMSG_ALIGN(sizeof(rtmsg));
    if (length < offset) return;
    ForEachAttribute(body + offset, length - offset, [&](unsigned short type, const unsigned char* data, size_t n) {
        switch (type) {
            case RTA_TABLE:
                ReadU32(data, n, table);
                break;
            case RTA_OIF:
                ReadU32(data, n, outInterface);
                break;
            case RTA_GATEWAY:
            case RTA_VIA:
                gateway = true;
                break;
            // A multipath route carries its next hops as a packed array, each an rtnexthop
            // followed by its own nested attributes, so rtnh_len covers both.
            case RTA_MULTIPATH:
                while (n >= sizeof(rtnexthop)) {
                    rtnexthop hop;
                    std::memcpy(&hop, data, sizeof hop);
                    if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > n) break;
                    bool hopGateway = false;
                    ForEachAttribute(data + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0),
                                     [&](unsigned short t, const unsigned char*, size_t) {
                                         if (t == RTA_GATEWAY || t == RTA_VIA) hopGateway = true;
                                     });
                    if (hop.rtnh_ifindex > 0) hops.push_back({static_cast<uint32_t>(hop.rtnh_ifindex), hopGateway});
                    const size_t step = RTNH_ALIGN(hop.rtnh_len);
                    if (step >= n) break;
                    data += step;
                    n -= step;
                }
                break;
            default:
                break;
        }
    });
    // Checked only after the walk, because RTA_TABLE may come after the attributes that name the
    // interfaces; hence hops are held back in a local list until here.
    if (table != RT_TABLE_MAIN) return;
    if (outInterface != 0) tables.defaultRoutes.push_back({outInterface, gateway});
    for (const auto& hop : hops) tables.defaultRoutes.push_back(hop);
}

}  // namespace

BatchEnd ParseBatch(const void* data, size_t length, Tables& tables) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, bytes, sizeof header);
        // Entries from earlier messages in the buffer stay in tables when a later one is
        // malformed.
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length) return BatchEnd::Error;
        const unsigned char* body = bytes + NLMSG_HDRLEN;
        const size_t bodyLength = header.nlmsg_len - NLMSG_HDRLEN;
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
                return BatchEnd::Done;
            case NLMSG_ERROR:
                return BatchEnd::Error;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                ParseLink(body, bodyLength, header.nlmsg_type == RTM_DELLINK, tables);
                break;
            case RTM_NEWROUTE:
                ParseRoute(body, bodyLength, tables);
                break;
            default:
                break;
        }
        const size_t step = NLMSG_ALIGN(header.nlmsg_len);
        if (step >= length) break;
        bytes += step;
        length -= step;
    }
    // The buffer ran out with neither a done nor an error message, so the reply may continue in
    // another one.
    return BatchEnd::More;
}

bool FromKernel(const sockaddr_nl& sender, socklen_t senderLength) {
    // Port id 0 in a netlink address belongs to the kernel; user-space sockets have nonzero ids.
    return senderLength == sizeof(sockaddr_nl) && sender.nl_family == AF_NETLINK && sender.nl_pid == 0;
}

}  // namespace lumaris::platform::reachability::netlink
