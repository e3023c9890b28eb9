#include "redfish/netlink_messages.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace quon::redfish::netlink {
namespace {

constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);
constexpr std::size_t kAttributeHeaderSize = sizeof(rtattr);
// The nesting and byte-order bits of an attribute's type.
constexpr std::uint16_t kAttributeTypeMask = static_cast<std::uint16_t>(NLA_TYPE_MASK);

constexpr std::size_t AlignFour(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Copies a kernel structure out of the first bytes of `bytes`; false when
// they are too few.
template <typename T>
bool CopyOut(std::span<const std::uint8_t> bytes, T& out) {
    if (bytes.size() < sizeof(T)) return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

template <typename T>
void Append(std::vector<std::uint8_t>& buffer, const T& value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
    buffer.insert(buffer.end(), bytes, bytes + sizeof(T));
}

}  // namespace

std::vector<Message> WalkMessages(std::span<const std::uint8_t> datagram) {
    std::vector<Message> messages;
    std::size_t offset = 0;
    while (datagram.size() - offset >= kHeaderSize) {
        nlmsghdr header{};
        CopyOut(datagram.subspan(offset), header);
        const std::size_t length = header.nlmsg_len;
        if (length < kHeaderSize || length > datagram.size() - offset) break;
        messages.push_back({header.nlmsg_type, header.nlmsg_flags,
                            datagram.subspan(offset + kHeaderSize, length - kHeaderSize)});
        const std::size_t step = AlignFour(length);
        if (step >= datagram.size() - offset) break;
        offset += step;
    }
    return messages;
}

std::vector<Attribute> WalkAttributes(std::span<const std::uint8_t> block) {
    std::vector<Attribute> attributes;
    std::size_t offset = 0;
    while (block.size() - offset >= kAttributeHeaderSize) {
        rtattr header{};
        CopyOut(block.subspan(offset), header);
        const std::size_t length = header.rta_len;
        if (length < kAttributeHeaderSize || length > block.size() - offset) break;
        attributes.push_back(
            {static_cast<std::uint16_t>(header.rta_type & kAttributeTypeMask),
             block.subspan(offset + kAttributeHeaderSize, length - kAttributeHeaderSize)});
        const std::size_t step = AlignFour(length);
        if (step >= block.size() - offset) break;
        offset += step;
    }
    return attributes;
}

std::optional<LinkInfo> ReadLinkMessage(std::span<const std::uint8_t> payload) {
    ifinfomsg link{};
    if (!CopyOut(payload, link)) return std::nullopt;
    LinkInfo info;
    info.index = link.ifi_index;
    info.flags = link.ifi_flags;
    const std::size_t attributesAt = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (payload.size() > attributesAt) {
        for (const Attribute& a : WalkAttributes(payload.subspan(attributesAt))) {
            if (a.type != IFLA_IFNAME) continue;
            std::string name(reinterpret_cast<const char*>(a.value.data()), a.value.size());
            name.resize(std::min(name.find('\0'), name.size()));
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
    std::vector<std::uint8_t> request;
    Append(request, header);
    Append(request, link);
    return request;
}

std::vector<std::uint8_t> BuildIPv6AddressRequest(int index, const in6_addr& address) {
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
    std::vector<std::uint8_t> request;
    Append(request, header);
    Append(request, message);
    Append(request, local);
    Append(request, address);
    return request;
}

}  // namespace quon::redfish::netlink
