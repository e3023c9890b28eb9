/*
 * Splits a netlink datagram into its messages, or an attribute block into its attributes, with one
 * bounds-checked loop that takes the header type and a function reading that header's length. Each
 * header is copied out with CopyOut rather than cast in place. The spans handed back point into
 * the caller's bytes, so they are valid only while those bytes are.
 */
#include "netlink/netlink_walk.h"

#include <linux/netlink.h>

namespace quon::netlink {
namespace {

// The nesting and byte-order bits of an attribute's type.
constexpr std::uint16_t kAttributeTypeMask = static_cast<std::uint16_t>(NLA_TYPE_MASK);

// Rounds a length up to a multiple of four: 5 becomes 8, and 8 stays 8.
constexpr std::size_t AlignFour(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Calls `each` with the header and the bytes it covers for every whole
// `Header` of `bytes`, `length` naming a header's length field.
template <typename Header, typename Length, typename Each>
void Walk(std::span<const std::uint8_t> bytes, Length length, Each each) {
    std::size_t offset = 0;
    while (bytes.size() - offset >= sizeof(Header)) {
        Header header{};
        CopyOut(bytes.subspan(offset), header);
        const std::size_t size = length(header);
        // A length shorter than the header would never move the walk forward, and one longer than
        // what is left would read past the end; either ends the walk.
        if (size < sizeof(Header) || size > bytes.size() - offset) break;
        each(header, bytes.subspan(offset + sizeof(Header), size - sizeof(Header)));
        const std::size_t step = AlignFour(size);
        // Stops once the padded step would reach or pass the end, so the offset never goes beyond
        // the bytes: with 20 left, a size of 18 steps 20 and ends the walk.
        if (step >= bytes.size() - offset) break;
        offset += step;
    }
}

}  // namespace

std::vector<Message> WalkMessages(std::span<const std::uint8_t> datagram) {
    std::vector<Message> messages;
    Walk<nlmsghdr>(
        datagram, [](const nlmsghdr& header) { return header.nlmsg_len; },
        [&](const nlmsghdr& header, std::span<const std::uint8_t> payload) {
            messages.push_back({header.nlmsg_type, header.nlmsg_flags, payload});
        });
    return messages;
}

std::vector<Attribute> WalkAttributes(std::span<const std::uint8_t> block) {
    std::vector<Attribute> attributes;
    Walk<nlattr>(
        block, [](const nlattr& header) { return header.nla_len; },
        [&](const nlattr& header, std::span<const std::uint8_t> value) {
            // The mask clears the nested and byte-order flag bits, leaving only the attribute's
            // own type.
            attributes.push_back(
                {static_cast<std::uint16_t>(header.nla_type & kAttributeTypeMask), value});
        });
    return attributes;
}

}  // namespace quon::netlink
