// Addresses of the two ends of the USB-NIC link that the host side derives
// from the controller's address.
#pragma once

#include <string>

// The host's IPv4 address beside the controller's: the last octet 254 and 255
// give one less, 2 gives 5, any other one more. Empty (and nothing logged as
// an address) when the text is not a dotted IPv4 address.
std::string DeriveHostIPv4Address(const std::string& controllerAddress);

// True for a dotted IPv4 address whose last octet is below 255: the only
// controller addresses the ESXi host daemon is asked to map.
bool IsMappableControllerIPv4(const std::string& controllerAddress);

// The address the ESXi host daemon maps for the host: the controller's with
// its last octet plus one. Empty unless IsMappableControllerIPv4.
std::string EsxiMappedHostAddress(const std::string& controllerAddress);

// True for an IPv4 or IPv6 address text.
bool IsAddressText(const std::string& text);
