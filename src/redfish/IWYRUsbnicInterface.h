// The library's handle on the controller's USB network interface (USB-NIC):
// switches it on (configuring the host side of the link) or off, reads whether
// it is on, and hands back the controller's address, HTTPS port and host
// interface name for the Redfish transport. Results are RedfishLibStatus codes.
#pragma once

#include <cstdint>
#include <string>

#include "redfish/redfish_status.h"

class IWYRUsbnicInterface {
  public:
    virtual ~IWYRUsbnicInterface() = default;

    // `address` must be given (else 0xE000); `interfaceName` may be null.
    virtual RedfishLibStatus Enable(std::string* address, std::uint32_t* port,
                                    std::string* interfaceName) = 0;
    // Switches the USB-NIC off only when this object switched it on.
    virtual RedfishLibStatus Disable() = 0;
    // 0 with `enabled` 0 or 1; 0xE00B for a null argument; 0xE002 when unreadable.
    virtual RedfishLibStatus GetStatus(std::uint8_t* enabled) = 0;
    // As Enable, leaving the enabled-by-this-object flag as it was; all three
    // arguments must be given.
    virtual RedfishLibStatus ForceEnable(std::string* address, std::uint32_t* port,
                                         std::string* interfaceName) = 0;
    // Switches the USB-NIC off whatever the flag says, leaving the flag as it was.
    virtual RedfishLibStatus ForceDisable() = 0;
};
