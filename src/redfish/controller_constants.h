// Values fixed by the controller's firmware for this requester. They identify
// the maker's OEM extensions and the controller's virtual USB network device.
#pragma once

#include <array>
#include <cstdint>

namespace quon::redfish {

// The maker's IANA enterprise number, sent least significant byte first in the
// OEM group request that reads the USB-NIC's HTTPS port.
inline constexpr std::uint32_t kMakerEnterpriseNumber = 0x0F3A1D;

// The requester identification the controller expects before it hands out an
// access token: four ASCII letters and two bytes.
inline constexpr std::array<std::uint8_t, 6> kOAuthRequesterId = {'Q', 'U', 'P', 'K', 0x07, 0x31};

// USB vendor and product identifier of the controller's virtual network device.
inline constexpr std::uint16_t kUsbnicVendorId = 0x5A17;
inline constexpr std::uint16_t kUsbnicProductId = 0x0C20;

}  // namespace quon::redfish
