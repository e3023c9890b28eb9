// A host network for the Linux USB-NIC flow without a kernel: interfaces with
// names, flags and addresses; link-notification datagrams that arrive at set
// times on the subscribed netlink socket; acknowledgements (or errors, or
// none) for netlink requests; interface ioctls; and a clock that only the
// waits move. Everything the flow asked for is recorded.
#pragma once

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "redfish/host_network.h"

namespace quon::redfish_test {

// One link notification as the kernel words it.
struct LinkNotice {
    int index = 0;
    std::string name;
    // Written unchanged into the message's nlmsg_type, so RTM_DELLINK gives a removal notice with
    // the same layout as a new-link one.
    std::uint16_t type = RTM_NEWLINK;
};

// Copies the object's raw bytes, padding included; the structs passed in are value-initialised
// with {} so those bytes are zero.
inline void append_bytes(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
    const auto* b = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), b, b + size);
}

// One datagram holding these messages (header, link header, IFLA_IFNAME).
inline std::vector<std::uint8_t> link_batch(const std::vector<LinkNotice>& notices) {
    // Messages are concatenated with no separator. Each length is a multiple of 4, so each next
    // header lands where NLMSG_NEXT expects it. Example: "olvex" gives nameLength 6, attribute
    // RTA_LENGTH(6) = 10, aligned 12, and nlmsg_len = NLMSG_LENGTH(16 + 12) = 44.
    std::vector<std::uint8_t> out;
    for (const auto& n : notices) {
        const std::size_t nameLength = n.name.size() + 1;
        const std::size_t attribute = RTA_LENGTH(nameLength);
        nlmsghdr header{};
        header.nlmsg_len =
            static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg) + RTA_ALIGN(attribute)));
        header.nlmsg_type = n.type;
        ifinfomsg link{};
        link.ifi_index = n.index;
        rtattr name{};
        name.rta_len = static_cast<unsigned short>(attribute);
        name.rta_type = IFLA_IFNAME;
        append_bytes(out, &header, sizeof header);
        append_bytes(out, &link, sizeof link);
        append_bytes(out, &name, sizeof name);
        append_bytes(out, n.name.c_str(), nameLength);
        // Zero bytes up to the 4-byte boundary, two for "olvex", so the bytes written per message
        // equal nlmsg_len.
        out.resize(out.size() + (RTA_ALIGN(attribute) - attribute), 0);
    }
    return out;
}

// The links map is keyed by interface index, so listings and name lookups run in ascending index
// order. Arrivals are served in the order they were queued, not sorted by time. m_mutex guards the
// shared state between the flow's threads and the test.
class FakeHostNetwork : public quon::redfish::HostNetwork {
  public:
    struct Link {
        std::string name;
        // Zero here, but add_link defaults to IFF_UP; links made for the USB-NIC are added with 0
        // so the flow has to bring them up.
        short flags = 0;
        std::vector<std::string> addresses;  // texts, IPv4 and IPv6
    };
    struct Arrival {
        std::uint64_t at_ms = 0;
        std::vector<std::uint8_t> datagram;
    };

    // --- set-up ---
    void add_link(int index, const std::string& name, std::vector<std::string> addresses = {},
                  short flags = IFF_UP) {
        std::lock_guard lock(m_mutex);
        // Assigning replaces any link already at this index, dropping its addresses.
        links[index] = {name, flags, std::move(addresses)};
    }
    // A datagram that reaches the subscribed socket `after_ms` after now.
    void notify(std::vector<std::uint8_t> datagram, std::uint64_t after_ms = 0) {
        std::lock_guard lock(m_mutex);
        // The time is absolute on the fake clock. Because only a subscribed Wait moves now_ms,
        // several notify calls made in a row all count from the same now.
        arrivals.push_back({now_ms + after_ms, std::move(datagram)});
    }
    // A new link shows up (as the kernel makes one for the USB-NIC) and is notified.
    void link_appears(int index, const std::string& name) {
        // Added down and with no address, then announced as due at the current time.
        add_link(index, name, {}, 0);
        notify(link_batch({{index, name}}));
    }

    // Knobs.
    int ack_error = 0;            // the error field of acknowledgements
    // When false, Send still records the request but queues no reply, so an unsubscribed Wait
    // returns 0 and Receive returns -1.
    bool answer_requests = true;  // false: requests get no reply
    // Requests listed here fail with EPERM before any lookup, after being recorded in ioctls.
    std::set<unsigned long> failing_ioctls;
    bool socket_fails = false;

    // --- what the flow did ---
    std::vector<std::vector<std::uint8_t>> sent;  // netlink requests
    // Only waits on a subscribed socket are recorded here; reply waits are not.
    std::vector<int> wait_timeouts;               // the subscribed socket's waits
    std::vector<std::uint32_t> bound_groups;
    std::vector<unsigned long> ioctls;
    // Advanced only by Socket::Wait on a subscribed socket.
    std::uint64_t now_ms = 1000000;
    std::map<int, Link> links;
    std::deque<Arrival> arrivals;

    std::string host_address(const std::string& name) {
        std::lock_guard lock(m_mutex);
        // Returns the last address of the first link in index order with that name that has any;
        // an empty string otherwise.
        for (auto& [index, link] : links)
            if (link.name == name && !link.addresses.empty()) return link.addresses.back();
        return {};
    }

    // --- HostNetwork ---
    std::unique_ptr<quon::redfish::NetlinkSocket> OpenNetlink() override {
        if (socket_fails) {
            errno = EMFILE;
            return nullptr;
        }
        return std::make_unique<Socket>(*this);
    }
    std::unique_ptr<quon::redfish::InterfaceSocket> OpenInterfaceSocket() override {
        if (socket_fails) {
            errno = EMFILE;
            return nullptr;
        }
        return std::make_unique<Ioctls>(*this);
    }
    // Never returns nullopt; each link is listed as index and name.
    std::optional<std::vector<quon::redfish::InterfaceEntry>> ListInterfaces() override {
        std::lock_guard lock(m_mutex);
        std::vector<quon::redfish::InterfaceEntry> list;
        for (auto& [index, link] : links) list.push_back({static_cast<unsigned>(index), link.name});
        return list;
    }
    unsigned NameToIndex(const std::string& name) override {
        std::lock_guard lock(m_mutex);
        // First match in index order. On no match it returns 0 with errno ENODEV.
        for (auto& [index, link] : links)
            if (link.name == name) return static_cast<unsigned>(index);
        errno = ENODEV;
        return 0;
    }
    std::optional<std::vector<quon::redfish::InterfaceAddressEntry>> ListAddresses() override {
        std::lock_guard lock(m_mutex);
        std::vector<quon::redfish::InterfaceAddressEntry> list;
        for (auto& [index, link] : links) {
            list.push_back({link.name, 17, {}});  // a link-layer entry, skipped
            // A text that parses as neither IPv4 nor IPv6 is still listed, with family 0 and no
            // bytes.
            for (const auto& text : link.addresses) {
                quon::redfish::InterfaceAddressEntry entry{link.name, 0, {}};
                std::uint8_t bytes[16];
                if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) {
                    entry.family = AF_INET;
                    entry.bytes.assign(bytes, bytes + 4);
                } else if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
                    entry.family = AF_INET6;
                    entry.bytes.assign(bytes, bytes + 16);
                }
                list.push_back(entry);
            }
        }
        return list;
    }
    std::uint64_t NowMs() override {
        std::lock_guard lock(m_mutex);
        return now_ms;
    }

  private:
    // A socket works in one of two modes. Unbound or bound to group 0, it serves the ack replies
    // to its own Sends. Bound to any group, it serves the network's shared arrivals and moves the
    // fake clock.
    class Socket : public quon::redfish::NetlinkSocket {
      public:
        explicit Socket(FakeHostNetwork& net) : m_net(net) {}
        int Bind(std::uint32_t groups) override {
            m_net.bound_groups.push_back(groups);
            m_subscribed = groups != 0;
            return 0;
        }
        // The reply is worked out when the request is sent, so the links change at Send time,
        // before the flow reads the ack.
        ssize_t Send(const std::vector<std::uint8_t>& message) override {
            m_net.sent.push_back(message);
            if (m_net.answer_requests) m_replies.push_back(m_net.apply(message));
            return static_cast<ssize_t>(message.size());
        }
        int Wait(int timeoutMs) override {
            std::lock_guard lock(m_net.m_mutex);
            // Reply mode neither records the wait nor moves the clock; the socket reads as ready
            // exactly when a reply is queued.
            if (!m_subscribed) return m_replies.empty() ? 0 : 1;
            m_net.wait_timeouts.push_back(timeoutMs);
            // An arrival due within the timeout makes the socket ready without consuming it. The
            // clock jumps to its time, never backwards. Example: now 1000000, arrival at 1002000,
            // Wait(45000) returns 1 with now 1002000. A following Wait(43000) with nothing queued
            // returns 0 with now 1045000.
            if (!m_net.arrivals.empty() &&
                m_net.arrivals.front().at_ms <=
                    m_net.now_ms + static_cast<std::uint64_t>(timeoutMs)) {
                m_net.now_ms = std::max(m_net.now_ms, m_net.arrivals.front().at_ms);
                return 1;
            }
            // Nothing due: the whole timeout passes on the clock.
            m_net.now_ms += static_cast<std::uint64_t>(timeoutMs);
            return 0;
        }
        ssize_t Receive(std::vector<std::uint8_t>& buffer) override {
            std::vector<std::uint8_t> datagram;
            if (!m_subscribed) {
                if (m_replies.empty()) return -1;
                datagram = m_replies.front();
                m_replies.pop_front();
            } else {
                std::lock_guard lock(m_net.m_mutex);
                // Takes the front arrival whatever its time; with none left it fails with EAGAIN.
                if (m_net.arrivals.empty()) {
                    errno = EAGAIN;
                    return -1;
                }
                datagram = m_net.arrivals.front().datagram;
                m_net.arrivals.pop_front();
            }
            // The buffer is not resized. The caller must size it first, and bytes past its size
            // are dropped.
            const std::size_t n = std::min(datagram.size(), buffer.size());
            std::memcpy(buffer.data(), datagram.data(), n);
            return static_cast<ssize_t>(n);
        }

      private:
        FakeHostNetwork& m_net;
        bool m_subscribed = false;
        std::deque<std::vector<std::uint8_t>> m_replies;
    };

    class Ioctls : public quon::redfish::InterfaceSocket {
      public:
        explicit Ioctls(FakeHostNetwork& net) : m_net(net) {}
        int Ioctl(unsigned long request, ifreq& r) override {
            std::lock_guard lock(m_net.m_mutex);
            m_net.ioctls.push_back(request);
            if (m_net.failing_ioctls.count(request) != 0) {
                errno = EPERM;
                return -1;
            }
            // The only request looked up by index instead of name; it copies at most IFNAMSIZ - 1
            // bytes of the name.
            if (request == SIOCGIFNAME) {
                auto found = m_net.links.find(r.ifr_ifindex);
                if (found == m_net.links.end()) return fail();
                std::strncpy(r.ifr_name, found->second.name.c_str(), IFNAMSIZ - 1);
                return 0;
            }
            // Every other request names its interface; an unknown name fails with ENODEV.
            Link* link = by_name(r.ifr_name);
            if (link == nullptr) return fail();
            switch (request) {
                case SIOCGIFINDEX:
                    // Recovers the map key by matching the link's address.
                    for (auto& [index, l] : m_net.links)
                        if (&l == link) r.ifr_ifindex = index;
                    return 0;
                case SIOCGIFFLAGS:
                    r.ifr_flags = link->flags;
                    return 0;
                // Replaces the flags wholesale, unlike the masked RTM_NEWLINK path in apply.
                case SIOCSIFFLAGS:
                    link->flags = r.ifr_flags;
                    return 0;
                // ifr_addr is read as an IPv4 sockaddr_in; its dotted text becomes the link's
                // newest address, which host_address returns.
                case SIOCSIFADDR: {
                    sockaddr_in a{};
                    std::memcpy(&a, &r.ifr_addr, sizeof a);
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
                    link->addresses.push_back(text);
                    return 0;
                }
                default:
                    return fail();
            }
        }

      private:
        int fail() {
            errno = ENODEV;
            return -1;
        }
        // Reads at most IFNAMSIZ characters of the name, so a name without a terminator is still
        // bounded.
        Link* by_name(const char* name) {
            for (auto& [index, l] : m_net.links)
                if (l.name == std::string(name, strnlen(name, IFNAMSIZ))) return &l;
            return nullptr;
        }
        FakeHostNetwork& m_net;
    };

    // Carries out a request as the kernel would and words its acknowledgement.
    std::vector<std::uint8_t> apply(const std::vector<std::uint8_t>& message) {
        std::lock_guard lock(m_mutex);
        nlmsghdr header{};
        // A message shorter than the header leaves the remaining header fields zero.
        std::memcpy(&header, message.data(), std::min(message.size(), sizeof header));
        // Only bits set in ifi_change are taken from ifi_flags. Example: flags 0, change IFF_UP,
        // flags IFF_UP gives IFF_UP. An unknown index changes nothing but is still acked.
        if (ack_error == 0 && header.nlmsg_type == RTM_NEWLINK &&
            message.size() >= sizeof header + sizeof(ifinfomsg)) {
            ifinfomsg link{};
            std::memcpy(&link, message.data() + sizeof header, sizeof link);
            auto found = links.find(link.ifi_index);
            if (found != links.end())
                found->second.flags = static_cast<short>((found->second.flags & ~link.ifi_change) |
                                                         (link.ifi_flags & link.ifi_change));
        }
        // Only exactly 44 bytes are applied: 16 header, 8 ifaddrmsg and 4 rtattr header, then 16
        // address bytes at offset 28, read as IPv6 whatever ifa_family says.
        if (ack_error == 0 && header.nlmsg_type == RTM_NEWADDR && message.size() == 44) {
            ifaddrmsg a{};
            std::memcpy(&a, message.data() + sizeof header, sizeof a);
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, message.data() + 28, text, sizeof text);
            auto found = links.find(static_cast<int>(a.ifa_index));
            if (found != links.end()) found->second.addresses.push_back(text);
        }
        std::vector<std::uint8_t> reply;
        nlmsghdr ack{};
        // NLMSG_LENGTH(20) = 36 bytes. The ack echoes the request's header in msg, while its own
        // sequence and port fields stay zero.
        ack.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(nlmsgerr)));
        ack.nlmsg_type = NLMSG_ERROR;
        nlmsgerr error{};
        error.error = ack_error;
        error.msg = header;
        append_bytes(reply, &ack, sizeof ack);
        append_bytes(reply, &error, sizeof error);
        return reply;
    }

    std::mutex m_mutex;
};

}  // namespace quon::redfish_test
