// libFuzzer target: the walk over a route-netlink datagram as the USB-NIC link
// discovery and the acknowledgement reads take it: messages, link headers with
// their attributes, and error codes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "netlink/netlink_walk.h"
#include "redfish/netlink_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quon::netlink;
    using namespace quon::redfish::netlink;
    const std::span<const std::uint8_t> datagram(data, size);
    for (const Message& message : WalkMessages(datagram)) {
        if (const auto link = ReadLinkMessage(message.payload)) {
            volatile std::size_t length = link->name.size();
            (void)length;
        }
        (void)ReadErrorCode(message.payload);
        for (const Attribute& a : WalkAttributes(message.payload)) {
            volatile std::size_t length = a.value.size();
            (void)length;
        }
    }
    return 0;
}
