// The bounds-checked netlink walk: which messages of a datagram and which
// attributes of a block it hands out, where it stops on a length that does not
// fit, and copying kernel structures out of too few bytes.
#include "netlink/netlink_walk.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace quon::netlink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Grown, then copied into: inserting into the vector makes GCC 12 warn falsely
// (-Wstringop-overflow) when optimising.
void append(Bytes& out, const void* data, std::size_t size) {
    const std::size_t at = out.size();
    out.resize(at + size);
    // Skipping the copy for zero bytes keeps memcpy from being handed a null pointer, which an
    // empty vector's data() may return.
    if (size != 0) std::memcpy(out.data() + at, data, size);
}

// Rounds the size up to the next multiple of four and fills the new bytes with zero: 17 becomes
// 20, 16 stays 16.
void pad_to_four(Bytes& out) { out.resize((out.size() + 3) & ~std::size_t{3}, 0); }

// One message with this payload; `length` overrides the header's length.
Bytes message(std::uint16_t type, std::uint16_t flags, const std::string& payload,
              std::uint32_t length = 0) {
    nlmsghdr header{};
    // A zero `length` means "compute it": an nlmsghdr is 16 bytes, so a payload "abcd" gives 20.
    header.nlmsg_len =
        length != 0 ? length : static_cast<std::uint32_t>(sizeof header + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    Bytes out;
    append(out, &header, sizeof header);
    append(out, payload.data(), payload.size());
    return out;
}

// One attribute with this value; `length` overrides the header's length.
Bytes attribute(std::uint16_t type, const std::string& value, std::uint16_t length = 0) {
    nlattr header{};
    // An nlattr header is 4 bytes, so "abcde" gives 9, which join later pads to 12 when another
    // attribute follows.
    header.nla_len =
        length != 0 ? length : static_cast<std::uint16_t>(sizeof header + value.size());
    header.nla_type = type;
    Bytes out;
    append(out, &header, sizeof header);
    append(out, value.data(), value.size());
    return out;
}

// Padding goes only between parts, never after the last, so the cases that end on an unpadded
// message or attribute rely on this.
Bytes join(std::vector<Bytes> parts, bool padded = true) {
    Bytes out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out.insert(out.end(), parts[i].begin(), parts[i].end());
        if (padded && i + 1 < parts.size()) pad_to_four(out);
    }
    return out;
}

// Compares the bytes exactly, so the expected values must match the payload's full extent, padding
// excluded.
std::string text(std::span<const std::uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Pairs a type with its bytes; the defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Seen {
    std::uint16_t type;
    std::string bytes;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<Message>& messages) {
    std::vector<Seen> out;
    for (const Message& m : messages) out.push_back({m.type, text(m.payload)});
    return out;
}

std::vector<Seen> seen(const std::vector<Attribute>& attributes) {
    std::vector<Seen> out;
    for (const Attribute& a : attributes) out.push_back({a.type, text(a.value)});
    return out;
}

TEST(NetlinkWalkTest, StopsAtTheFirstMessageThatDoesNotFit) {
    // The first message is 17 bytes, padded to 20; the second is 18, ending at 38.
    const Bytes two = join({message(16, 0, "a"), message(17, 0, "bb")});
    struct Case {
        const char* name;
        Bytes datagram;
        std::vector<Seen> messages;
    };
    // The numbers behind the short cases: dropping one byte leaves 37, while the second message
    // claims bytes 20 to 38. A length of 8 is below the 16-byte header. A length of 21 exceeds the
    // 20 bytes present. Fifteen bytes cannot hold a header.
    const Case cases[] = {
        {"two, padded between", two, {{16, "a"}, {17, "bb"}}},
        {"the second reaches past the end", Bytes(two.begin(), two.end() - 1), {{16, "a"}}},
        {"a length below the header size", message(16, 0, "abcd", 8), {}},
        {"the largest length", message(16, 0, "abcd", 0xffffffffu), {}},
        {"a length past the end", message(16, 0, "abcd", 21), {}},
        {"less than a header", Bytes(15, 0), {}},
        {"nothing", {}, {}},
        {"a header alone", message(3, 0, ""), {{3, ""}}},
        {"the last unpadded at the end", message(16, 0, "abc"), {{16, "abc"}}},
        {"a partial header after the last",
         join({message(16, 0, "abc"), Bytes(15, 0xff)}),
         {{16, "abc"}}},
        {"a bad second after a good first",
         join({message(16, 0, "a"), message(17, 0, "bb", 4)}),
         {{16, "a"}}},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the case's name.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seen(WalkMessages(c.datagram)), c.messages);
    }
    // A zero length stops the walk rather than holding it in place.
    Bytes zero = message(16, 0, "abcd");
    // nlmsg_len is the header's first 32-bit field, so these four bytes are all of it.
    zero[0] = zero[1] = zero[2] = zero[3] = 0;
    EXPECT_TRUE(WalkMessages(zero).empty());
}

TEST(NetlinkWalkTest, MessagesCarryTheirFlagsAndPointIntoTheDatagram) {
    // The first message is 16+6=22 bytes, padded to 24. The second header therefore starts at 24
    // and its empty payload at 40, which is what the last check expects.
    const Bytes datagram = join({message(NLMSG_ERROR, NLM_F_MULTI, "xyzw12"),
                                 message(NLMSG_DONE, NLM_F_MULTI | NLM_F_ACK, "")});
    const auto messages = WalkMessages(datagram);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, NLMSG_ERROR);
    EXPECT_EQ(messages[0].flags, NLM_F_MULTI);
    // Compares addresses rather than contents, so the payload must be a view into the datagram,
    // not a copy.
    EXPECT_EQ(messages[0].payload.data(), datagram.data() + sizeof(nlmsghdr));
    EXPECT_EQ(messages[1].type, NLMSG_DONE);
    EXPECT_EQ(messages[1].flags, NLM_F_MULTI | NLM_F_ACK);
    EXPECT_EQ(messages[1].payload.data(), datagram.data() + 2 * sizeof(nlmsghdr) + 8);
}

TEST(NetlinkWalkTest, StopsAtTheFirstAttributeThatDoesNotFit) {
    struct Case {
        const char* name;
        Bytes block;
        std::vector<Seen> attributes;
    };
    // The 5-byte first attribute pads to 8. The second then claims 9 bytes where only 7 remain. A
    // length of 3 is below the 4-byte header and ends the walk before the valid attribute that
    // follows it.
    const Case cases[] = {
        {"three, padded between",
         join({attribute(1, "abcde"), attribute(2, ""), attribute(3, "xy")}),
         {{1, "abcde"}, {2, ""}, {3, "xy"}}},
        {"the nesting and byte-order bits removed",
         attribute(NLA_F_NESTED | NLA_F_NET_BYTEORDER | 5, "v"),
         {{5, "v"}}},
        {"the second reaches past the end",
         join({attribute(1, "a"), attribute(2, "bcd", 9)}),
         {{1, "a"}}},
        {"a length below the header size", join({attribute(1, "abcd", 3), attribute(2, "b")}), {}},
        {"the largest length", attribute(1, "abcd", 0xffff), {}},
        {"less than a header", Bytes(3, 1), {}},
        {"nothing", {}, {}},
        {"the last unpadded at the end", attribute(7, "abcde"), {{7, "abcde"}}},
        {"a partial header after the last",
         join({attribute(7, "abcde"), Bytes(3, 0xff)}),
         {{7, "abcde"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seen(WalkAttributes(c.block)), c.attributes);
    }
    Bytes zero = attribute(1, "abcd");
    // nla_len is the attribute header's first 16-bit field, so these two bytes make it zero.
    zero[0] = zero[1] = 0;
    EXPECT_TRUE(WalkAttributes(zero).empty());
}

TEST(NetlinkWalkTest, CopiesAStructureOutOnlyWhenItsBytesAreThere) {
    const Bytes bytes = message(NLMSG_DONE, NLM_F_MULTI, "tail");
    nlmsghdr header{};
    ASSERT_TRUE(CopyOut(bytes, header));
    // The header records the 16 header bytes plus the 4 of "tail".
    EXPECT_EQ(header.nlmsg_len, sizeof(nlmsghdr) + 4);
    EXPECT_EQ(header.nlmsg_type, NLMSG_DONE);
    nlmsghdr untouched{};
    untouched.nlmsg_type = 99;
    // One byte short of a header: the copy must fail and leave the target's earlier value as it
    // was.
    EXPECT_FALSE(
        CopyOut(std::span<const std::uint8_t>(bytes.data(), sizeof(nlmsghdr) - 1), untouched));
    EXPECT_EQ(untouched.nlmsg_type, 99);
    std::uint32_t word = 7;
    // An empty span fails the same way for a plain word.
    EXPECT_FALSE(CopyOut(std::span<const std::uint8_t>(), word));
    EXPECT_EQ(word, 7u);
}

}  // namespace
}  // namespace quon::netlink
