// The Linux enable flow of a USB-NIC object as the library runs it: the
// object's own flow (route netlink, host address set-up) unless a test put
// another in its place (redfish/testing_hooks.h).
#pragma once

#include <cstdint>

class WYRImplUsbnicInterface;

namespace quon::redfish {

int RunUsbnicLinuxFlow(WYRImplUsbnicInterface& usbnic, std::uint8_t& enabled);

}  // namespace quon::redfish
