/*
 * Builds and reads route-netlink messages as plain byte vectors. The readers copy a kernel
 * structure out of the payload with CopyOut and return nullopt when the payload is too short for
 * it. ReadLinkMessage then walks the attributes that follow the header to find the link name. The
 * builders fill in a header and a request structure, and Concatenate lays them out back to back so
 * that nlmsg_len matches the buffer size.
 */
#include "redfish/netlink_messages.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>

#include "netlink/netlink_walk.h"

namespace quon::redfish::netlink {
namespace {

using quon::netlink::CopyOut;

// The parts' bytes one after the other, in a buffer sized for them all at once
// (inserting each into a growing vector makes GCC 12 warn falsely,
// -Wstringop-overflow).
template <typename... T>
std::vector<std::uint8_t> Concatenate(const T&... parts) {
    // The fold adds up the part sizes. For a link-up request that is 16 bytes of nlmsghdr plus 16
    // of ifinfomsg, 32 in all, which equals NLMSG_LENGTH(sizeof(ifinfomsg)).
    std::vector<std::uint8_t> buffer((sizeof(T) + ...));
    std::size_t at = 0;
    ((std::memcpy(buffer.data() + at, &parts, sizeof(T)), at += sizeof(T)), ...);
    return buffer;
}

}  // namespace

std::optional<LinkInfo> ReadLinkMessage(std::span<const std::uint8_t> payload) {
    ifinfomsg link{};
    if (!CopyOut(payload, link)) return std::nullopt;
    LinkInfo info;
    info.index = link.ifi_index;
    info.flags = link.ifi_flags;
    // Attributes start after the header padded to netlink alignment, and they are walked only when
    // bytes remain past it.
    const std::size_t attributesAt = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (payload.size() > attributesAt) {
        for (const quon::netlink::Attribute& a :
             quon::netlink::WalkAttributes(payload.subspan(attributesAt))) {
            if (a.type != IFLA_IFNAME) continue;
            std::string name(reinterpret_cast<const char*>(a.value.data()), a.value.size());
            // find returns npos when there is no NUL, so min then keeps the whole value.
            name.resize(std::min(name.find('\0'), name.size()));
            // If IFLA_IFNAME appears more than once, the last one wins.
            info.name = name;
        }
    }
    return info;
}

std::optional<int> ReadErrorCode(std::span<const std::uint8_t> payload) {
    int error = 0;
    if (!CopyOut(payload, error)) return std::nullopt;
    return error;
}

std::vector<std::uint8_t> BuildLinkUpRequest(int index, std::uint32_t portId) {
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    header.nlmsg_type = RTM_NEWLINK;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header.nlmsg_seq = 0;
    header.nlmsg_pid = portId;
    ifinfomsg link{};
    link.ifi_family = AF_UNSPEC;
    link.ifi_type = 0;
    link.ifi_index = index;
    link.ifi_flags = IFF_UP;
    link.ifi_change = IFF_UP;
    return Concatenate(header, link);
}

std::vector<std::uint8_t> BuildIPv6AddressRequest(int index, const in6_addr& address) {
    // The payload is 8 bytes of ifaddrmsg plus RTA_LENGTH(16) = 20, so 28 bytes. With the header
    // that gives 44, the same as 16+8+4+16 from Concatenate.
    constexpr std::size_t kPayload = NLMSG_ALIGN(sizeof(ifaddrmsg)) + RTA_LENGTH(sizeof(in6_addr));
    nlmsghdr header{};
    header.nlmsg_len = NLMSG_LENGTH(kPayload);
    header.nlmsg_type = RTM_NEWADDR;
    header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE;
    header.nlmsg_seq = 0;
    header.nlmsg_pid = 0;
    ifaddrmsg message{};
    message.ifa_family = AF_INET6;
    message.ifa_prefixlen = 64;
    message.ifa_flags = IFA_F_PERMANENT;
    message.ifa_scope = 0;
    message.ifa_index = static_cast<std::uint32_t>(index);
    rtattr local{};
    local.rta_len = RTA_LENGTH(sizeof(in6_addr));
    local.rta_type = IFA_LOCAL;
    // Argument order is wire order: the rtattr header comes directly before the address, which is
    // its value.
    return Concatenate(header, message, local, address);
}

}  // namespace quon::redfish::netlink
