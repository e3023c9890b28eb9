// Route-netlink messages as the USB-NIC host side sends and reads them. The
// byte layouts are the kernel's (linux/netlink.h, linux/rtnetlink.h); every
// read of a received datagram goes through the bounds-checked walks below and
// copies the kernel's structures out of the bytes, never casting into them.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quon::redfish::netlink {

// One message of a datagram: its header fields and the bytes after the header
// (as many as the header's length names).
struct Message {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::span<const std::uint8_t> payload;
};

// The messages of one datagram, in order, while a whole header fits and the
// header's length lies between the header size and the bytes left; each step
// advances by the length rounded up to four (never beyond the end).
std::vector<Message> WalkMessages(std::span<const std::uint8_t> datagram);

// One route attribute: its type (nesting and byte-order bits removed) and value.
struct Attribute {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
};

// The attributes in a block, in order, while a whole attribute header fits
// and its length lies between the header size and the bytes left.
std::vector<Attribute> WalkAttributes(std::span<const std::uint8_t> block);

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
