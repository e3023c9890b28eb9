// The Linux host side of the USB-NIC link once the kernel has created its
// interface: bring it up, keep the controller's address off the host's own
// networks (moving the controller to a fallback address when it clashes), and
// give the host end the partner address, over IPv4 (interface ioctls) or, on
// a K17 Olvex with IPv6 on the host, over IPv6 (route netlink).
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "netlink/netlink_walk.h"
#include "platform/platform_hooks.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/host_addresses.h"
#include "redfish/host_network.h"
#include "redfish/host_probes.h"
#include "redfish/netlink_messages.h"
#include "redfish/redfish_log.h"
#include "redfish/usbnic_address.h"

namespace {

// Pause after the first bring-up attempt, before the pass checks whether the interface reports UP
// and tries the netlink route instead.
constexpr std::uint64_t kAfterLinkStepMs = 5000;
// Pause on the K17 IPv6 path before the controller's IPv6 address is read.
constexpr std::uint64_t kBeforeIPv6AddressMs = 2000;
// Pause after the host end's address is set, before the pass reports success.
constexpr std::uint64_t kAfterAddressStepMs = 5000;
// The kernel answers a netlink request at once; this only bounds a lost answer.
constexpr int kNetlinkReplyWaitMs = 10000;
// Size of the receive buffer for a netlink reply; ReplyError walks only the bytes actually
// received, not the whole buffer.
constexpr std::size_t kReplyBufferSize = 2048;
// Within one setup: the controller was moved to every fallback address that
// does not clash, and still reports a clashing one.
constexpr int kControllerKeepsClashing = -2;

// Zero-fills the name field first, then copies at most one byte less than the field holds, so the
// name always ends in a NUL; longer names are cut (with a 16-byte field, a 20-character name keeps
// its first 15).
void CopyName(ifreq& request, const std::string& name) {
    std::memset(request.ifr_name, 0, sizeof request.ifr_name);
    std::memcpy(request.ifr_name, name.data(), std::min(name.size(), sizeof request.ifr_name - 1));
}

// strnlen is bounded by the field size, so a name that fills the field without a NUL still yields
// at most that many bytes.
std::string NameOf(const ifreq& request) {
    return std::string(request.ifr_name, strnlen(request.ifr_name, sizeof request.ifr_name));
}

// The first fallback address without a clash that this setup has not used
// yet. Empty with `allClash` when every fallback clashes.
std::string PickFallback(int kind, const std::set<std::string>& used, bool& allClash) {
    // allClash stays true only if no candidate passes the clash check. Example: candidates A
    // (clashes), B (free, already used), C (free, unused) give C with allClash false; with C
    // clashing instead, the result is empty with allClash false, which the pass reports as
    // kControllerKeepsClashing. An empty candidate list gives empty with allClash true.
    allClash = true;
    for (const auto& candidate : GetUsbnicCandidateAddresses(kind)) {
        if (checkIPConflict(candidate, kind)) continue;
        allClash = false;
        if (used.count(candidate) == 0) return candidate;
    }
    return {};
}

// The error of the first NLMSG_ERROR message in a reply; nullopt when the reply
// holds none.
std::optional<int> ReplyError(const std::vector<std::uint8_t>& buffer, ssize_t length) {
    // The span covers only `length` bytes; callers pass it only after a successful receive, so it
    // is never negative here.
    const std::span<const std::uint8_t> reply(buffer.data(), static_cast<std::size_t>(length));
    // Only the first NLMSG_ERROR message counts; any later message is ignored.
    for (const auto& message : quon::netlink::WalkMessages(reply)) {
        if (message.type != NLMSG_ERROR) continue;
        // Both callers treat a negative value as a negated errno; set_interface_up also lets 0
        // through as success.
        return quon::redfish::netlink::ReadErrorCode(message.payload);
    }
    return std::nullopt;
}

}  // namespace

// Runs passes until one does not ask for a restart. usedFallbacks outlives the passes, and a pass
// restarts only after adding an address that was not in it, so there are at most as many restarts
// as fallback addresses.
int WYRImplUsbnicInterface::setupHostUsbnicInterface() {
    std::set<std::string> usedFallbacks;
    bool restarted = false;
    for (;;) {
        bool restart = false;
        const int ret = SetupHostUsbnicPass(usedFallbacks, restart);
        if (restart) {
            restarted = true;
            continue;
        }
        // Every non-clashing fallback has been tried in this setup and the controller still
        // reports a clashing address.
        if (ret == kControllerKeepsClashing) {
            REDFISH_LOG("The controller keeps a USB-NIC address that clashes with the host's");
            return redfish_status::kUsbnicStateFailed;
        }
        // After a restart, any failure of a later pass is reported as kHostInterfaceFailed,
        // whatever code that pass returned; a first pass's failure code is passed on unchanged.
        if (restarted && ret != 0) return redfish_status::kHostInterfaceFailed;
        return ret;
    }
}

// One attempt at the setup. It returns 0 with `restart` set when it moved the controller to a
// fallback address, so the next pass reads the address again and checks it again.
int WYRImplUsbnicInterface::SetupHostUsbnicPass(std::set<std::string>& usedFallbacks,
                                                bool& restart) {
    // Cleared first so that only this pass's move can ask for another pass.
    restart = false;
    REDFISH_LOG("setupHostUsbnicInterface");
    if (BringUsbnicInterfaceUp() != 0) return redfish_status::kHostInterfaceFailed;
    quon::platform::sleep_ms(kAfterLinkStepMs);
    // is_interface_up returns -1 when its ioctl fails, which also takes this branch. The netlink
    // attempt's result is not checked, and the pass goes on either way.
    if (is_interface_up(m_interfaceName) != 1) {
        REDFISH_LOG("Interface is not 'UP' yet, let try to bring it up with netlink");
        set_interface_up(m_interfaceName);
    }

    // A K17 status without an IPv6 address leaves the link on IPv4.
    if (IsK17Olvex() && IsLoopbackIPv6Available() && m_ipmi->HasNICIPv6Addr()) {
        quon::platform::sleep_ms(kBeforeIPv6AddressMs);
        std::string address;
        m_ipmi->GetNICIPv6Addr(address);
        REDFISH_LOG("usbnic ip: %s", address.c_str());
        if (checkIPConflict(address, USBNIC_ADDRESS_IPV6)) {
            REDFISH_LOG("conflict detected for IP: %s", address.c_str());
            bool allClash = false;
            const std::string fallback = PickFallback(USBNIC_ADDRESS_IPV6, usedFallbacks, allClash);
            // When every fallback clashes too, the controller keeps its own address and the host
            // address is still derived from it below.
            if (!allClash) {
                if (fallback.empty()) return kControllerKeepsClashing;
                usedFallbacks.insert(fallback);
                m_ipmi->SetNICIPv6Addr(fallback);
                // The mode request is sent again after the address change; if it fails, the whole
                // setup ends with kUsbnicStateFailed instead of restarting.
                if (m_ipmi->SetIPandPTModeK17(1) != 0) return redfish_status::kUsbnicStateFailed;
                restart = true;
                return 0;
            }
        }
        // An empty derived address, or a failed netlink request, ends the pass with
        // kHostInterfaceFailed.
        const std::string host = DeriveHostIPv6Address(address);
        if (host.empty() || setIPtoUsbnicK17(m_interfaceName, host) != 0)
            return redfish_status::kHostInterfaceFailed;
        quon::platform::sleep_ms(kAfterAddressStepMs);
        return 0;
    }

    std::string address;
    // On a K17 with loopback IPv6 but no controller IPv6 address, GetUsbnicAddress returns its
    // fixed IPv4 link address, so that case also comes here.
    if (GetUsbnicAddress(address) != 0) return redfish_status::kUsbnicStateFailed;
    if (checkIPConflict(address, USBNIC_ADDRESS_IPV4)) {
        bool allClash = false;
        const std::string fallback = PickFallback(USBNIC_ADDRESS_IPV4, usedFallbacks, allClash);
        if (!allClash) {
            if (fallback.empty()) return kControllerKeepsClashing;
            usedFallbacks.insert(fallback);
            // The requests short-circuit: once one fails, the later ones are not sent. The host
            // address is sent as an empty text.
            if (m_ipmi->SetIPandPTMode(true) != 0 || m_ipmi->SetOlvexIPAddr(fallback) != 0 ||
                m_ipmi->SetHostIPAddr("") != 0 || m_ipmi->SetIPSubnetAddr() != 0)
                return redfish_status::kUsbnicStateFailed;
            if (m_ipmi->SetVLANId() != 0) {
                REDFISH_LOG("Error: Failed to  set USBnic IP");
                return redfish_status::kUsbnicStateFailed;
            }
            REDFISH_LOG("USBNnic ip set successfully");
            restart = true;
            return 0;
        }
    }
    // Only an IPv4 controller address yields a host address here.
    const std::string host = DeriveHostIPv4Address(address);
    if (host.empty()) {
        // No host address is made up for a controller address that is not IPv4.
        REDFISH_LOG("USB-NIC IP Addr %s is not an IPv4 address", address.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    if (SetUsbnicHostAddress(m_interfaceName, host) != 0)
        return redfish_status::kHostInterfaceFailed;
    quon::platform::sleep_ms(kAfterAddressStepMs);
    return 0;
}

// Looks up the kernel's current name for m_linkIndex and adopts it, so every later step of the
// setup addresses the interface under that name. Returns 0 if the interface was already UP or
// could be set UP.
int WYRImplUsbnicInterface::BringUsbnicInterfaceUp() {
    auto socket = quon::redfish::host_network().OpenInterfaceSocket();
    if (!socket) {
        REDFISH_LOG("Error for creating scoket for interface Name: %s", m_interfaceName.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(m_linkIndex);
    // SIOCGIFNAME fills ifr_name from the index set just above.
    if (socket->Ioctl(SIOCGIFNAME, request) == 0) {
        const std::string kernelName = NameOf(request);
        if (kernelName != m_interfaceName) {
            REDFISH_LOG("Interface Name: %s, alternate interface name %s", kernelName.c_str(),
                        m_interfaceName.c_str());
            m_interfaceName = kernelName;
        }
    } else {
        // The flags request then names no interface and fails.
        std::memset(request.ifr_name, 0, sizeof request.ifr_name);
    }
    // Captured before SIOCGIFFLAGS, whose flags share ifreq's union with the index. The name is
    // written back before the set request.
    const std::string name = NameOf(request);
    if (socket->Ioctl(SIOCGIFFLAGS, request) != 0) {
        REDFISH_LOG("Error (%d) for getting the interface status : %d (index), %s", errno,
                    static_cast<int>(m_linkIndex), name.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    REDFISH_LOG("Interface %s status flags: %d", name.c_str(), request.ifr_flags);
    // An interface that is already UP is left untouched.
    if ((request.ifr_flags & IFF_UP) != 0) {
        REDFISH_LOG("Interface name %s status is UP", name.c_str());
        return 0;
    }
    REDFISH_LOG("Interface name %s status is DOWN. Bring interface is UP.", name.c_str());
    CopyName(request, name);
    // UP and RUNNING are added to the flags just read; the other flags are kept.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (socket->Ioctl(SIOCSIFFLAGS, request) != 0) {
        REDFISH_LOG("Error for setting the status as running for interface %s", name.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    REDFISH_LOG("Set the status for %s as 'UP'", name.c_str());
    return 0;
}

// Returns 1 if UP, 0 if down, and -1 if the socket or the flags request fails.
int WYRImplUsbnicInterface::is_interface_up(const std::string& name) {
    auto socket = quon::redfish::host_network().OpenInterfaceSocket();
    if (!socket) {
        REDFISH_LOG("socket : %s", std::strerror(errno));
        return -1;
    }
    ifreq request{};
    CopyName(request, name);
    if (socket->Ioctl(SIOCGIFFLAGS, request) != 0) {
        REDFISH_LOG("ioctl : %s", std::strerror(errno));
        return -1;
    }
    const int up = (request.ifr_flags & IFF_UP) != 0 ? 1 : 0;
    REDFISH_LOG("is_interface_up result : [%d]", up);
    return up;
}

// Asks the kernel over route netlink to set the link UP. Binding to 0 lets the kernel choose the
// port id, and the request carries this process's pid.
int WYRImplUsbnicInterface::set_interface_up(const std::string& name) {
    quon::redfish::HostNetwork& network = quon::redfish::host_network();
    auto socket = network.OpenNetlink();
    if (!socket) {
        REDFISH_LOG("socket : %s", std::strerror(errno));
        return -1;
    }
    if (socket->Bind(0) != 0) {
        REDFISH_LOG("bind : %s", std::strerror(errno));
        return -1;
    }
    const unsigned index = network.NameToIndex(name);
    if (index == 0) {
        REDFISH_LOG("if_nametoindex : %s", std::strerror(errno));
        return -1;
    }
    const auto request = quon::redfish::netlink::BuildLinkUpRequest(
        static_cast<int>(index), static_cast<std::uint32_t>(::getpid()));
    if (socket->Send(request) < 0) {
        REDFISH_LOG("sendmsg : %s", std::strerror(errno));
        return -1;
    }
    // A lost answer must not hold the setup for ever.
    errno = 0;
    // Wait's result: above 0 means a reply is ready, 0 means time ran out. Clearing errno just
    // before keeps a stale value out of the log when Wait fails without setting it.
    const int waited = socket->Wait(kNetlinkReplyWaitMs);
    std::vector<std::uint8_t> buffer(kReplyBufferSize);
    const ssize_t length = waited > 0 ? socket->Receive(buffer) : -1;
    if (length < 0) {
        // A timeout is logged as ETIMEDOUT, since errno is unchanged in that case.
        const int error = waited == 0 ? ETIMEDOUT : errno;
        REDFISH_LOG("recv : %s", std::strerror(error));
        return -1;
    }
    // A refusal by the kernel is only logged. The function returns 0 whether the reply holds an
    // error, an acknowledgement or no error message at all.
    const std::optional<int> error = ReplyError(buffer, length);
    if (error && *error < 0) REDFISH_LOG("error : %s", std::strerror(-*error));
    REDFISH_LOG("set_interface_up is successful");
    return 0;
}

// Sets the IPv4 address with SIOCSIFADDR, then reads the flags and adds UP, BROADCAST, RUNNING and
// MULTICAST. Any failing step returns kHostInterfaceFailed.
int WYRImplUsbnicInterface::SetUsbnicHostAddress(const std::string& name,
                                                 const std::string& hostAddress) {
    auto socket = quon::redfish::host_network().OpenInterfaceSocket();
    if (!socket) {
        REDFISH_LOG("Socket open to fail");
        return redfish_status::kHostInterfaceFailed;
    }
    ifreq request{};
    CopyName(request, name);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // inet_pton returns 1 only for valid dotted-quad text, so an IPv6 or malformed address stops
    // here before any ioctl.
    if (::inet_pton(AF_INET, hostAddress.c_str(), &address.sin_addr) != 1) {
        REDFISH_LOG("Unable to set IP addr to Olvex usbnic interface");
        return redfish_status::kHostInterfaceFailed;
    }
    // sockaddr_in must fit in the sockaddr field it is copied into.
    static_assert(sizeof address <= sizeof request.ifr_addr);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    if (socket->Ioctl(SIOCSIFADDR, request) != 0) {
        REDFISH_LOG("Unable to set IP addr to Olvex usbnic interface");
        return redfish_status::kHostInterfaceFailed;
    }
    // The flags are read after the address is set, because they share the union with ifr_addr and
    // overwrite it.
    if (socket->Ioctl(SIOCGIFFLAGS, request) != 0) {
        REDFISH_LOG("Unable to get IF flags of Olvex usbnic interface");
        return redfish_status::kHostInterfaceFailed;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_BROADCAST |
                                           IFF_RUNNING | IFF_MULTICAST);
    if (socket->Ioctl(SIOCSIFFLAGS, request) != 0) {
        REDFISH_LOG("Unable to set IF flags of Olvex usbnic interface");
        return redfish_status::kHostInterfaceFailed;
    }
    REDFISH_LOG("Set usbnic host address and IF flags to interface name %s", name.c_str());
    return 0;
}

// Adds the IPv6 address over route netlink. Unlike set_interface_up, it needs the kernel's
// acknowledgement: a timeout, a failed receive, a reply without an error message, or a negative
// error code all return kHostInterfaceFailed.
int WYRImplUsbnicInterface::setIPtoUsbnicK17(const std::string& name,
                                             const std::string& hostAddress) {
    REDFISH_LOG("setIPtoUsbnicK17");
    quon::redfish::HostNetwork& network = quon::redfish::host_network();
    auto socket = network.OpenNetlink();
    if (!socket) {
        REDFISH_LOG("socket : %s", std::strerror(errno));
        return redfish_status::kHostInterfaceFailed;
    }
    in6_addr address{};
    if (::inet_pton(AF_INET6, hostAddress.c_str(), &address) != 1) {
        REDFISH_LOG("inet_pton : %s", hostAddress.c_str());
        return redfish_status::kHostInterfaceFailed;
    }
    const unsigned index = network.NameToIndex(name);
    if (index == 0) {
        REDFISH_LOG("if_nametoindex : %s", std::strerror(errno));
        return redfish_status::kHostInterfaceFailed;
    }
    const auto request =
        quon::redfish::netlink::BuildIPv6AddressRequest(static_cast<int>(index), address);
    if (socket->Send(request) < 0) {
        REDFISH_LOG("sendmsg : %s", std::strerror(errno));
        return redfish_status::kHostInterfaceFailed;
    }
    const int waited = socket->Wait(kNetlinkReplyWaitMs);
    if (waited <= 0) {
        // Without the kernel's acknowledgement the address is not known to be set.
        REDFISH_LOG("no data available to receive, timed out");
        return redfish_status::kHostInterfaceFailed;
    }
    std::vector<std::uint8_t> buffer(kReplyBufferSize);
    const ssize_t length = socket->Receive(buffer);
    if (length < 0) {
        REDFISH_LOG("recvmsg: %s", std::strerror(errno));
        return redfish_status::kHostInterfaceFailed;
    }
    REDFISH_LOG("Received ACK");
    const std::optional<int> error = ReplyError(buffer, length);
    // A reply with no NLMSG_ERROR message carries no acknowledgement, so the address is not known
    // to be set.
    if (!error) {
        REDFISH_LOG("netlink error: no acknowledgement in the reply");
        return redfish_status::kHostInterfaceFailed;
    }
    if (*error < 0) {
        REDFISH_LOG("netlink error: %s", std::strerror(-*error));
        return redfish_status::kHostInterfaceFailed;
    }
    REDFISH_LOG("IPv6 address %s set on interface %s ", hostAddress.c_str(), name.c_str());
    return 0;
}
