// The host's side of the USB-NIC addressing on Linux: the controller's fallback
// addresses, the host's own addresses and the /24-style prefix test that finds
// a clash between the two, and the host's IPv6 partner address.
#pragma once

#include <string>
#include <vector>

// The address kinds of the conflict check and the fallback list.
enum UsbnicAddressKind : int {
    USBNIC_ADDRESS_IPV4 = 0,
    USBNIC_ADDRESS_IPV6 = 1,
};

// The controller addresses to move to, in the order they are tried: four IPv4
// ones, or the one IPv6 one written in full.
std::vector<std::string> GetUsbnicCandidateAddresses(int kind);

// IPv4: the first three dotted parts when the text has exactly four, else
// empty. IPv6: the first three colon-separated groups as written ("::" gives
// empty groups).
std::string GetAddressPrefix(const std::string& address, int kind);

// The host's IPv4 and IPv6 addresses as texts, in the order the system lists
// them, without those of the USB-NIC's own interface ("olvex" in the name, or
// the index of "olvex"). Empty when the list cannot be read.
std::vector<std::string> ListInterfaceAddresses();

// True when a host address shares the address's prefix.
bool checkIPConflict(const std::string& address, int kind);

// The controller's IPv6 address with 1 added to its last byte (255 wraps to 0
// without carry), in the system's text form; empty when the text is no IPv6
// address.
std::string DeriveHostIPv6Address(const std::string& controllerAddress);
