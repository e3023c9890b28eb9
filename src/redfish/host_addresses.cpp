/*
 * Supplies the controller's fallback USB-NIC addresses and checks whether one of them would clash
 * with an address the host already has. checkIPConflict reads the host's addresses through the
 * host_network() seam (ListInterfaceAddresses), cuts both sides down with GetAddressPrefix and
 * compares the texts, so the test is on written prefixes rather than on parsed bytes.
 * DeriveHostIPv6Address computes the host's IPv6 partner from the controller's address. Nothing is
 * cached: each conflict check lists the interfaces again.
 */
#include "redfish/host_addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "redfish/host_network.h"
#include "redfish/redfish_log.h"

namespace {

// Matched two ways below: as a substring of an interface name and through its interface index.
constexpr char kUsbnicInterface[] = "olvex";

// Keeps empty pieces: "a::b" gives "a", "", "b", and an empty text gives one empty piece. At npos
// the substr length overflows to take the rest of the text.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// Joins at most `count` parts, so a text with fewer parts is joined whole.
std::string Join(const std::vector<std::string>& parts, std::size_t count, char separator) {
    std::string joined;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
        if (i != 0) joined += separator;
        joined += parts[i];
    }
    return joined;
}

}  // namespace

std::vector<std::string> GetUsbnicCandidateAddresses(int kind) {
    // Written without "::" so that its first three groups are real groups for GetAddressPrefix.
    if (kind == USBNIC_ADDRESS_IPV6) return {"fde1:53ba:e9a0:de11:0000:0000:0000:0001"};
    return {"169.254.0.1", "169.254.1.1", "128.221.252.1", "128.221.253.1"};
}

std::string GetAddressPrefix(const std::string& address, int kind) {
    // No group-count check: "fde1:53ba:e9a0:de11::1" gives "fde1:53ba:e9a0", while "fe80::1"
    // splits into "fe80", "", "1" and so comes back whole.
    if (kind == USBNIC_ADDRESS_IPV6) return Join(Split(address, ':'), 3, ':');
    const std::vector<std::string> parts = Split(address, '.');
    return parts.size() == 4 ? Join(parts, 3, '.') : std::string();
}

std::vector<std::string> ListInterfaceAddresses() {
    std::vector<std::string> addresses;
    quon::redfish::HostNetwork& network = quon::redfish::host_network();
    const auto entries = network.ListAddresses();
    // An unreadable list yields no addresses, so checkIPConflict reports no conflict.
    if (!entries) {
        REDFISH_LOG("failed to getifaddrs");
        return addresses;
    }
    REDFISH_LOG("Available network interfaces and their IP addresses:\n");
    // 0 when the interface does not exist; the check on the index below is then skipped, since a
    // failed lookup for another entry would also give 0.
    const unsigned usbnicIndex = network.NameToIndex(kUsbnicInterface);
    for (const auto& entry : *entries) {
        // Family 0 marks an entry that carries no address.
        if (entry.family == 0) continue;
        // Substring match, so a name such as "olvex0" is dropped too.
        if (entry.name.find(kUsbnicInterface) != std::string::npos) continue;
        if (usbnicIndex != 0 && network.NameToIndex(entry.name) == usbnicIndex) continue;
        char text[INET6_ADDRSTRLEN] = {};
        // The byte count is checked so that inet_ntop never reads past the copied address.
        if (entry.family == AF_INET && entry.bytes.size() == sizeof(in_addr)) {
            if (::inet_ntop(AF_INET, entry.bytes.data(), text, sizeof text) == nullptr) continue;
            REDFISH_LOG("%s (IPv4): %s ", entry.name.c_str(), text);
        } else if (entry.family == AF_INET6 && entry.bytes.size() == sizeof(in6_addr)) {
            if (::inet_ntop(AF_INET6, entry.bytes.data(), text, sizeof text) == nullptr) continue;
            REDFISH_LOG("%s (IPv6): %s ", entry.name.c_str(), text);
        } else {
            continue;
        }
        addresses.emplace_back(text);
    }
    return addresses;
}

bool checkIPConflict(const std::string& address, int kind) {
    REDFISH_LOG("checkIPConflict");
    const std::vector<std::string> listed = ListInterfaceAddresses();
    const std::string prefix = GetAddressPrefix(address, kind);
    REDFISH_LOG("ip subnet: %s", prefix.c_str());
    for (const auto& other : listed) {
        const std::string otherPrefix = GetAddressPrefix(other, kind);
        REDFISH_LOG("ip subnet: %s interface ip subnet: %s", prefix.c_str(), otherPrefix.c_str());
        if (prefix == otherPrefix) {
            REDFISH_LOG("Conflict detected: %s conflicts with %s in subnet %s .0/24",
                        address.c_str(), other.c_str(), prefix.c_str());
            return true;
        }
    }
    REDFISH_LOG("No conflict detected for IP: %s", address.c_str());
    return false;
}

std::string DeriveHostIPv6Address(const std::string& controllerAddress) {
    in6_addr address{};
    if (::inet_pton(AF_INET6, controllerAddress.c_str(), &address) != 1) return {};
    // The byte wraps without carry, so "fde1:53ba:e9a0:de11::1" becomes "fde1:53ba:e9a0:de11::2",
    // as inet_ntop compresses the zero groups.
    address.s6_addr[15] = static_cast<std::uint8_t>(address.s6_addr[15] + 1);
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return {};
    REDFISH_LOG("assigning host IP6 address as [%s]", text);
    return text;
}
