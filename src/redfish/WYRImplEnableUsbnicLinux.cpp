// The Linux flow of WYRImplUsbnicInterface: the controller side over IPMI, the
// kernel's new network interface found through route-netlink link notifications.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netlink/netlink_walk.h"
#include "platform/platform_hooks.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/host_network.h"
#include "redfish/host_probes.h"
#include "redfish/netlink_messages.h"
#include "redfish/redfish_log.h"

namespace {

using quon::redfish::InterfaceEntry;

constexpr int kSwitchOnTries = 3;
// How long the controller needs after the switch-on before its link shows.
constexpr std::uint64_t kOlvexSwitchOnSettleMs = 10000;
constexpr std::uint64_t kOpenBmcSwitchOnSettleMs = 20000;
// How long the kernel gets to report the new interface.
constexpr std::uint64_t kLinkWaitMs = 45000;
constexpr std::size_t kNotificationBufferSize = 4096;
// A datagram must hold at least one whole message header.
constexpr ssize_t kShortestDatagram = 16;
constexpr char kUsbnicNamePrefix[] = "olvex";

// Zero-fills the field, then copies at most one byte less than its size, so the name always ends
// in a NUL. A longer name is cut: with a 16-byte field, a 20-character name keeps its first 15
// characters.
void CopyName(ifreq& request, const std::string& name) {
    std::memset(request.ifr_name, 0, sizeof request.ifr_name);
    std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
}

}  // namespace

// Refreshes the controller kind over IPMI and reads the USB-NIC state. An enabled link on a
// non-OpenBMC controller is reused: its interface is found by name. Otherwise the link is switched
// on and the kernel's new interface is awaited. `enabled` gets whatever state was read or reached.
// Returns 1 when the kind cannot be read.
int WYRImplUsbnicInterface::EnableUsbnicLinux(std::uint8_t& enabled) {
    std::uint32_t type = m_bmcType;
    if (m_ipmi->GetConnectedBMC(type) != 0) {
        REDFISH_LOG("Failed to retreive BMC type.");
        return 1;
    }
    // The stored kind changes only after a successful read; the old value is merely the starting
    // value handed to the helper.
    m_bmcType = type;

    std::uint8_t state = 0;
    const int ret = ReadUsbnicStatus(state);
    if (ret != 0) {
        // Even when the status read fails, whatever state it left is passed back along with its
        // code.
        enabled = state;
        return ret;
    }
    if (state != 0 && m_bmcType != BMC_TYPE_OPENBMC) {
        REDFISH_LOG("USB-NIC is already enabled. Checking for interface status.");
        // The name comes from GetUsbnicInterfaceName, and the index is looked up from it before
        // the host side is set up.
        m_interfaceName = GetUsbnicInterfaceName();
        if (const int found = FindInterfaceIndexByName(); found != 0) return found;
        if (const int setup = setupHostUsbnicInterface(); setup != 0) return setup;
        enabled = state;
        return 0;
    }
    if (state != 0) {
        // The OpenBMC-based controller only brings its link up on a fresh switch-on.
        REDFISH_LOG("USB-NIC is already enabled. Disabling usbnic for OpenBMC.");
        // Disable's result is not checked. `state` is forced to 0 below so the fresh switch-on
        // always runs for this controller.
        m_enabledByThisObject = 1;
        Disable();
        m_enabledByThisObject = 0;
        state = 0;
    }
    REDFISH_LOG("Preparing to enable USB-NIC");
    const int waited = WaitForUsbnicLink(state);
    enabled = state;
    return waited;
}

// The order of steps matters here. The link-group socket is opened first and the existing
// interfaces are listed, both before the switch-on. Then the controller gets its settle time, and
// the socket is waited on until a fitting RTM_NEWLINK arrives or 45 s pass. The index found is
// then resolved to a name, and the host side is set up.
int WYRImplUsbnicInterface::WaitForUsbnicLink(std::uint8_t& enabled) {
    quon::redfish::HostNetwork& network = quon::redfish::host_network();
    std::uint8_t state = 0;
    // Subscribed before the switch-on, so the kernel's notification of the new
    // interface is queued on the socket.
    std::unique_ptr<quon::redfish::NetlinkSocket> socket = network.OpenNetlink();
    if (!socket) {
        REDFISH_LOG("socket : %s", std::strerror(errno));
        enabled = state;
        return redfish_status::kHostInterfaceFailed;
    }
    if (socket->Bind(RTMGRP_LINK) != 0) {
        REDFISH_LOG("bind : %s", std::strerror(errno));
        enabled = state;
        return redfish_status::kHostInterfaceFailed;
    }
    // Interfaces that exist now are never taken for the USB-NIC's.
    const auto before = network.ListInterfaces();
    if (!before) {
        REDFISH_LOG("if_nameindex : %s", std::strerror(errno));
        enabled = state;
        return redfish_status::kHostInterfaceFailed;
    }

    // After the loop, ret holds the last attempt's result. A failure therefore means that all
    // three attempts failed.
    int ret = 1;
    for (int tries = 0; tries < kSwitchOnTries; ++tries) {
        ret = EnableWithRetryStatus(state);
        if (ret == 0) break;
    }
    // The settle pause is taken even when every switch-on attempt failed, before that failure is
    // reported.
    quon::platform::sleep_ms(m_bmcType == BMC_TYPE_OLVEX ? kOlvexSwitchOnSettleMs
                                                         : kOpenBmcSwitchOnSettleMs);
    // An attempt that returned 0 but left the state at 0 also counts as a failed switch-on.
    if (ret != 0 || state == 0) {
        enabled = state;
        return redfish_status::kUsbnicStateFailed;
    }

    REDFISH_LOG("waiting for interface information");
    // The deadline is fixed once. Every wait and datagram read below shares the same 45 s.
    const std::uint64_t deadline = network.NowMs() + kLinkWaitMs;
    std::uint32_t index = 0;
    for (;;) {
        const std::uint64_t now = network.NowMs();
        // Past the deadline, the remaining time clamps to 0. Before that it is at most 45000 ms,
        // so the int cast always fits.
        const int remaining = now < deadline ? static_cast<int>(deadline - now) : 0;
        errno = 0;
        // With no time left, Wait is skipped and rc 0 is reported as ETIMEDOUT. errno is cleared
        // first, so a negative rc reports the wait's own error.
        const int rc = remaining > 0 ? socket->Wait(remaining) : 0;
        if (rc <= 0) {
            const int error = rc < 0 ? errno : ETIMEDOUT;
            REDFISH_LOG("Error encountered with value = [%d] [%s]", rc, std::strerror(error));
            enabled = state;
            return redfish_status::kHostInterfaceFailed;
        }
        bool onlyOthers = false;
        const int found = FindUsbnicLinkIndex(*socket, *before, index, onlyOthers);
        if (found == 0) break;
        // A datagram that held only interfaces the host already had keeps the wait going. A short
        // or failed receive ends it with its code.
        if (!onlyOthers) return found;
    }

    // The kernel is asked for the name by this index, rather than reusing the name carried in the
    // notification.
    m_linkIndex = index;
    if (const int named = FindInterfaceNameByIndex(); named != 0) return named;
    if (const int setup = setupHostUsbnicInterface(); setup != 0) return setup;
    enabled = state;
    return 0;
}

// Reads one datagram and walks its messages for RTM_NEWLINK. A link is accepted when its index is
// missing from `before` or its name has the prefix. When several match, the last one wins.
// `onlyOthers` is true only when a full datagram held no match; a short read leaves it false.
int WYRImplUsbnicInterface::FindUsbnicLinkIndex(quon::redfish::NetlinkSocket& socket,
                                                const std::vector<InterfaceEntry>& before,
                                                std::uint32_t& index, bool& onlyOthers) {
    onlyOthers = false;
    std::vector<std::uint8_t> buffer(kNotificationBufferSize);
    const ssize_t length = socket.Receive(buffer);
    REDFISH_LOG("Netlink message length = %d", static_cast<int>(length));
    // A failed Receive, or fewer than 16 bytes, cannot hold even one header.
    if (length < kShortestDatagram) return redfish_status::kHostInterfaceFailed;

    bool matched = false;
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(length));
    for (const auto& message : quon::netlink::WalkMessages(datagram)) {
        REDFISH_LOG("Netlink message Type = %d", message.type);
        if (message.type != RTM_NEWLINK) continue;
        const auto link = quon::redfish::netlink::ReadLinkMessage(message.payload);
        if (!link) continue;
        REDFISH_LOG("Interface Index: %d", link->index);
        const bool existed =
            std::any_of(before.begin(), before.end(), [&](const InterfaceEntry& entry) {
                return static_cast<int>(entry.index) == link->index;
            });
        // A starts-with test: "olvex0" matches, "eth0" does not.
        const bool prefixed = link->name.rfind(kUsbnicNamePrefix, 0) == 0;
        REDFISH_LOG("Interface Index: %d, interface name: %s", link->index, link->name.c_str());
        // For example, eth0 at index 2 in `before` is skipped, while a new index 7 or an existing
        // "olvex0" is taken.
        if (!prefixed && existed) {
            // The host's own interfaces (its main network card among them)
            // are never reconfigured.
            REDFISH_LOG("Skipping interface %s: it existed before the USB-NIC was switched on",
                        link->name.c_str());
            continue;
        }
        index = static_cast<std::uint32_t>(link->index);
        matched = true;
    }
    if (matched) return 0;
    onlyOthers = true;
    return redfish_status::kHostInterfaceFailed;
}

// Runs SIOCGIFINDEX with m_interfaceName and stores the index in m_linkIndex. On failure
// m_linkIndex is left unchanged.
int WYRImplUsbnicInterface::FindInterfaceIndexByName() {
    auto socket = quon::redfish::host_network().OpenInterfaceSocket();
    if (!socket) {
        REDFISH_LOG("Failed to create scoket to get interface name %s", m_interfaceName.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    ifreq request{};
    CopyName(request, m_interfaceName);
    if (socket->Ioctl(SIOCGIFINDEX, request) != 0) {
        REDFISH_LOG("Error occurred while fetching interface index for name : %s",
                    m_interfaceName.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    m_linkIndex = static_cast<std::uint32_t>(request.ifr_ifindex);
    REDFISH_LOG("Fetched interface index %d for name %s", request.ifr_ifindex,
                m_interfaceName.c_str());
    return 0;
}

// The reverse lookup: SIOCGIFNAME with m_linkIndex, and the kernel's name stored in
// m_interfaceName. That name is left unchanged on failure.
int WYRImplUsbnicInterface::FindInterfaceNameByIndex() {
    auto socket = quon::redfish::host_network().OpenInterfaceSocket();
    if (!socket) {
        REDFISH_LOG("Failed to create scoket to get interface index %d",
                    static_cast<int>(m_linkIndex));
        return redfish_status::kHostInterfaceFailed;
    }
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(m_linkIndex);
    if (socket->Ioctl(SIOCGIFNAME, request) != 0) {
        REDFISH_LOG("Error occurred while fetching interface name for index : %d",
                    static_cast<int>(m_linkIndex));
        return redfish_status::kHostInterfaceFailed;
    }
    // strnlen is bounded by the field size, so a name that fills the whole field without a NUL is
    // still read only within it.
    m_interfaceName.assign(request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name));
    REDFISH_LOG("Fetched interface name %s for index %d", m_interfaceName.c_str(),
                static_cast<int>(m_linkIndex));
    return 0;
}
