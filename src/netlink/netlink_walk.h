// The bounds-checked walk over a netlink datagram: its messages, the
// attributes of a block, and the kernel's structures copied out of the bytes,
// never cast into. Both netlink layouts are a length and a type ahead of the
// bytes they cover (linux/netlink.h); the families' own structures are read
// by those who speak them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace quon::netlink {

// Copies a kernel structure out of the first bytes of `bytes`; false (and
// `out` untouched) when they are too few.
template <typename T>
bool CopyOut(std::span<const std::uint8_t> bytes, T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (bytes.size() < sizeof(T)) return false;
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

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

// One attribute: its type (nesting and byte-order bits removed) and value.
struct Attribute {
    std::uint16_t type = 0;
    std::span<const std::uint8_t> value;
};

// The attributes in a block, in order, on the same terms as the messages.
std::vector<Attribute> WalkAttributes(std::span<const std::uint8_t> block);

}  // namespace quon::netlink
