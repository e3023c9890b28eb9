/*
 * Changes the last octet of a controller's dotted IPv4 address to get the host end of the USB-NIC
 * link. Each function parses with inet_pton and formats the octets back.
 */
#include "redfish/usbnic_address.h"

#include <arpa/inet.h>

#include <cstdio>

#include "redfish/redfish_log.h"

namespace {

// The four octets of a dotted IPv4 text; false for anything else.
bool ParseIPv4(const std::string& text, unsigned char (&octets)[4]) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    static_assert(sizeof address == 4);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
    // The address is in network order, so octets[0] is the first dotted number.
    for (int i = 0; i < 4; ++i) octets[i] = bytes[i];
    return true;
}

std::string FormatIPv4(const unsigned char (&octets)[4]) {
    char text[INET_ADDRSTRLEN];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
    return text;
}

}  // namespace

std::string DeriveHostIPv4Address(const std::string& controllerAddress) {
    unsigned char octets[4];
    if (!ParseIPv4(controllerAddress, octets)) return {};
    unsigned char& last = octets[3];
    if (last == 254 || last == 255) {
        --last;
    } else if (last == 2) {
        last = 5;
    } else {
        ++last;
    }
    std::string host = FormatIPv4(octets);
    REDFISH_LOG("Read USBNIC host IP address: %s", host.c_str());
    return host;
}

bool IsMappableControllerIPv4(const std::string& controllerAddress) {
    unsigned char octets[4];
    return ParseIPv4(controllerAddress, octets) && octets[3] < 255;
}

std::string EsxiMappedHostAddress(const std::string& controllerAddress) {
    unsigned char octets[4];
    // Refusing 255 keeps the increment below from wrapping to 0.
    if (!ParseIPv4(controllerAddress, octets) || octets[3] >= 255) return {};
    ++octets[3];
    return FormatIPv4(octets);
}

bool IsAddressText(const std::string& text) {
    // A buffer sized for in6_addr fits either family's result.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}
