/*
 * Backs the HostNetwork seam with the real Linux calls: route-netlink and AF_INET datagram sockets
 * that each own a descriptor closed in their destructor, if_nameindex and getifaddrs copied into
 * plain vectors, and a monotonic millisecond clock. host_network() hands out a test replacement
 * while one is installed, else one kernel-backed object created on first use. Netlink waits also
 * watch the platform's stop descriptor, so a stop ends a wait at once with ECANCELED.
 */
#include "redfish/host_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/wait_clock.h"
#include "redfish/testing_hooks.h"

namespace quon::redfish {
namespace {

class KernelNetlinkSocket final : public NetlinkSocket {
  public:
    // Takes ownership of `fd`; the destructor closes it.
    explicit KernelNetlinkSocket(int fd) : m_fd(fd) {}
    ~KernelNetlinkSocket() override { ::close(m_fd); }

    // Port ID 0 lets the kernel assign one to the socket.
    int Bind(std::uint32_t groups) override {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = 0;
        local.nl_groups = groups;
        return ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }

    // A destination with port ID 0 is the kernel itself.
    ssize_t Send(const std::vector<std::uint8_t>& message) override {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        // iovec takes a non-const pointer; sendmsg only reads the bytes.
        iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
        msghdr header{};
        header.msg_name = &kernel;
        header.msg_namelen = sizeof kernel;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        return ::sendmsg(m_fd, &header, 0);
    }

    int Wait(int timeoutMs) override {
        // A run told to stop waits for no kernel notification.
        pollfd p[2] = {{m_fd, POLLIN, 0}, {quon::platform::stop_descriptor(), POLLIN, 0}};
        // Without a stop descriptor only the netlink socket is polled.
        const nfds_t count = p[1].fd >= 0 ? 2 : 1;
        int rc;
        do {
            // Checked before every poll, including each retry after EINTR; a retry waits the full
            // timeoutMs again.
            if (quon::platform::stop_requested()) {
                errno = ECANCELED;
                return -1;
            }
            rc = ::poll(p, count, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        // poll saw only the stop descriptor fire. POLLERR and POLLHUP count as readable so that
        // Receive reports the socket's error.
        if (rc > 0 && (p[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            errno = ECANCELED;
            return -1;
        }
        return rc;
    }

    // A datagram longer than the buffer is cut to the buffer's size. Interrupted reads are
    // retried.
    ssize_t Receive(std::vector<std::uint8_t>& buffer) override {
        sockaddr_nl source{};
        iovec part{buffer.data(), buffer.size()};
        msghdr header{};
        header.msg_name = &source;
        header.msg_namelen = sizeof source;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        ssize_t length;
        do {
            length = ::recvmsg(m_fd, &header, 0);
        } while (length < 0 && errno == EINTR);
        return length;
    }

  private:
    int m_fd;
};

// Owns `fd`; the destructor closes it.
class KernelInterfaceSocket final : public InterfaceSocket {
  public:
    explicit KernelInterfaceSocket(int fd) : m_fd(fd) {}
    ~KernelInterfaceSocket() override { ::close(m_fd); }
    int Ioctl(unsigned long request, ifreq& interfaceRequest) override {
        return ::ioctl(m_fd, request, &interfaceRequest);
    }

  private:
    int m_fd;
};

class KernelHostNetwork final : public HostNetwork {
  public:
    std::unique_ptr<NetlinkSocket> OpenNetlink() override {
        // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the process starts.
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return nullptr;
        return std::make_unique<KernelNetlinkSocket>(fd);
    }

    std::unique_ptr<InterfaceSocket> OpenInterfaceSocket() override {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return nullptr;
        return std::make_unique<KernelInterfaceSocket>(fd);
    }

    std::optional<std::vector<InterfaceEntry>> ListInterfaces() override {
        struct if_nameindex* list = ::if_nameindex();
        if (list == nullptr) return std::nullopt;
        std::vector<InterfaceEntry> entries;
        // The list ends at the entry with index 0 and a null name.
        for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name != nullptr; ++i)
            entries.push_back({i->if_index, i->if_name});
        ::if_freenameindex(list);
        return entries;
    }

    unsigned NameToIndex(const std::string& name) override {
        return ::if_nametoindex(name.c_str());
    }

    // Every entry is copied, also those without an address; their family stays 0 and their bytes
    // empty.
    std::optional<std::vector<InterfaceAddressEntry>> ListAddresses() override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return std::nullopt;
        std::vector<InterfaceAddressEntry> entries;
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            InterfaceAddressEntry entry;
            // A missing name becomes an empty text.
            entry.name = a->ifa_name != nullptr ? a->ifa_name : "";
            if (a->ifa_addr != nullptr) {
                entry.family = a->ifa_addr->sa_family;
                if (entry.family == AF_INET) {
                    sockaddr_in v4{};
                    // Copied into a typed structure instead of reading through the sockaddr
                    // pointer.
                    std::memcpy(&v4, a->ifa_addr, sizeof v4);
                    const auto* b = reinterpret_cast<const std::uint8_t*>(&v4.sin_addr);
                    entry.bytes.assign(b, b + sizeof v4.sin_addr);
                } else if (entry.family == AF_INET6) {
                    sockaddr_in6 v6{};
                    std::memcpy(&v6, a->ifa_addr, sizeof v6);
                    const auto* b = reinterpret_cast<const std::uint8_t*>(&v6.sin6_addr);
                    entry.bytes.assign(b, b + sizeof v6.sin6_addr);
                }
            }
            entries.push_back(std::move(entry));
        }
        ::freeifaddrs(list);
        return entries;
    }

    // Seconds and nanoseconds in milliseconds: 2 s and 345678901 ns give 2345.
    std::uint64_t NowMs() override {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
               static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
    }
};

// Null while the kernel's calls are in use.
std::atomic<HostNetwork*> g_replacement{nullptr};

}  // namespace

// The replacement is checked on every call, so installing or removing one takes effect at once.
// The function-local static is initialised once, even when threads race to the first call.
HostNetwork& host_network() {
    if (HostNetwork* replaced = g_replacement.load()) return *replaced;
    static KernelHostNetwork* kernel = new KernelHostNetwork();  // never freed
    return *kernel;
}

namespace testing {

// Null restores the kernel's calls; the caller keeps `network` alive while it is installed.
void set_host_network_for_testing(HostNetwork* network) { g_replacement.store(network); }

}  // namespace testing
}  // namespace quon::redfish
