// The host's network calls of the Linux USB-NIC flow behind one seam: the
// route-netlink socket, the datagram socket for interface requests, the
// interface and address lists, and the monotonic clock of the link wait. The
// product always uses the kernel's; tests replace them
// (redfish/testing_hooks.h) to feed netlink batches without a kernel.
#pragma once

#include <net/if.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon::redfish {

// One route-netlink raw socket, closed with the object.
class NetlinkSocket {
  public:
    virtual ~NetlinkSocket() = default;
    // bind with port ID 0 and these multicast groups: 0, or -1 with errno.
    virtual int Bind(std::uint32_t groups) = 0;
    // One message to the kernel: the bytes sent, or -1 with errno.
    virtual ssize_t Send(const std::vector<std::uint8_t>& message) = 0;
    // Waits until the socket is readable: above 0 readable, 0 time-out, -1
    // with errno (ECANCELED once the run is told to stop).
    virtual int Wait(int timeoutMs) = 0;
    // One datagram into `buffer` (its size is the limit): the length, or -1
    // with errno.
    virtual ssize_t Receive(std::vector<std::uint8_t>& buffer) = 0;
};

// One datagram socket of family AF_INET for interface requests, closed with
// the object.
class InterfaceSocket {
  public:
    virtual ~InterfaceSocket() = default;
    // SIOCGIFNAME, SIOCGIFINDEX, SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCSIFADDR: 0, or
    // -1 with errno.
    virtual int Ioctl(unsigned long request, ifreq& interfaceRequest) = 0;
};

struct InterfaceEntry {
    unsigned index = 0;
    std::string name;
};

// One entry of the host's address list: the interface name and, when the
// entry has one, the address family (AF_INET, AF_INET6 or another) and its
// bytes (4 or 16 for the two IP families).
struct InterfaceAddressEntry {
    std::string name;
    int family = 0;  // 0: the entry has no address
    std::vector<std::uint8_t> bytes;
};

class HostNetwork {
  public:
    virtual ~HostNetwork() = default;
    // A route-netlink raw socket; null with errno.
    virtual std::unique_ptr<NetlinkSocket> OpenNetlink() = 0;
    // A datagram socket of family AF_INET; null with errno.
    virtual std::unique_ptr<InterfaceSocket> OpenInterfaceSocket() = 0;
    // if_nameindex: the host's interfaces; nullopt with errno.
    virtual std::optional<std::vector<InterfaceEntry>> ListInterfaces() = 0;
    // if_nametoindex: 0 with errno when there is no such interface.
    virtual unsigned NameToIndex(const std::string& name) = 0;
    // getifaddrs: every entry in the order listed; nullopt with errno.
    virtual std::optional<std::vector<InterfaceAddressEntry>> ListAddresses() = 0;
    // Milliseconds of a monotonic clock.
    virtual std::uint64_t NowMs() = 0;
};

// The kernel's calls unless a test replaced them.
HostNetwork& host_network();

}  // namespace quon::redfish
