// Route-netlink messages as the USB-NIC host side sends and reads them. The
// byte layouts are the kernel's (linux/netlink.h, linux/rtnetlink.h); a
// received datagram is taken apart by the bounds-checked walk of
// netlink/netlink_walk.h, and the readers below copy the kernel's structures
// out of a message's bytes, never casting into them.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quon::redfish::netlink {

// What a link message (RTM_NEWLINK, RTM_DELLINK) says about the link.
struct LinkInfo {
    int index = 0;
    unsigned flags = 0;
    // The IFLA_IFNAME attribute up to its first NUL; empty when absent.
    std::string name;
};
// nullopt when the payload is shorter than the link header.
std::optional<LinkInfo> ReadLinkMessage(std::span<const std::uint8_t> payload);

// The error field of an NLMSG_ERROR message (0 for an acknowledgement, a
// negated errno otherwise); nullopt when the payload is too short for it.
std::optional<int> ReadErrorCode(std::span<const std::uint8_t> payload);

// RTM_NEWLINK that sets IFF_UP on the link: request and acknowledgement
// flags, sequence 0, the given port ID.
std::vector<std::uint8_t> BuildLinkUpRequest(int index, std::uint32_t portId);

// RTM_NEWADDR that puts a permanent IPv6 address with prefix length 64 on the
// link (request, acknowledgement, replace, create), sequence 0, port ID 0.
std::vector<std::uint8_t> BuildIPv6AddressRequest(int index, const in6_addr& address);

}  // namespace quon::redfish::netlink
