// The host side of the Linux USB-NIC link against the simulated controller and
// a fake host network: the partner addresses the host end gets over IPv4 and
// IPv6, the clash check against the host's own networks with the controller
// moved to a fallback address, and the netlink requests and their answers.
#include <gtest/gtest.h>

#include "redfish/host_addresses.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::sim::ControllerState;

class UsbnicLinuxSetupTest : public UsbnicHost {
  protected:
    // Enable on a host whose kernel reports the USB-NIC's link once it is on.
    int enable(std::string& address) {
        link_appears_on_switch_on = true;
        WYRImplUsbnicInterface& n = make_nic();
        return n.Enable(&address, nullptr, nullptr);
    }

    // The controller addresses the fallback requests (selector 04) asked for.
    std::vector<std::string> controller_moves() {
        std::vector<std::string> moves;
        for (const auto& r : sim.requests()) {
            if (r.netfn != 0x30 || r.cmd != 0xCF || r.data.size() < 22 || r.data[4] != 0x04)
                continue;
            std::string text;
            for (std::size_t i = 6; i < 22 && r.data[i] != 0; ++i)
                text.push_back(static_cast<char>(r.data[i]));
            moves.push_back(text);
        }
        return moves;
    }
};

TEST_F(UsbnicLinuxSetupTest, HostIPv4AddressBesideTheController) {
    const std::pair<const char*, const char*> cases[] = {
        {"169.254.0.1", "169.254.0.2"},     {"169.254.0.2", "169.254.0.5"},
        {"169.254.0.254", "169.254.0.253"}, {"169.254.0.255", "169.254.0.254"},
        {"128.221.252.1", "128.221.252.2"},
    };
    for (const auto& addresses : cases) {
        // Plain names, not bindings: clang before 16 cannot capture a binding.
        const char* const controller = addresses.first;
        const char* const host = addresses.second;
        SCOPED_TRACE(controller);
        change_state([&](ControllerState& s) {
            s.usbnic_address = controller;
            s.usbnic_on = false;
        });
        link_is_on = false;
        network.links.erase(usbnic_link_index);
        std::string address;
        ASSERT_EQ(enable(address), 0);
        EXPECT_EQ(address, controller);
        EXPECT_EQ(network.host_address("olvex"), host);
        // Up, broadcast, running and multicast.
        EXPECT_EQ(network.links[usbnic_link_index].flags & 0x1043, 0x1043);
    }
}

TEST_F(UsbnicLinuxSetupTest, HostIPv6AddressBesideTheController) {
    const std::pair<const char*, const char*> cases[] = {
        {"fde1:53ba:e9a0:de11:0000:0000:0000:0001", "fde1:53ba:e9a0:de11::2"},
        {"fd00::ff", "fd00::"},  // the last byte wraps without carry
        {"fd12:3456:789a:1::fe", "fd12:3456:789a:1::ff"},
        {"169.254.0.1", ""},
        {"", ""},
    };
    for (const auto& [controller, host] : cases)
        EXPECT_EQ(DeriveHostIPv6Address(controller), host) << controller;
}

TEST_F(UsbnicLinuxSetupTest, AddressPrefixes) {
    struct Case {
        const char* address;
        int kind;
        const char* prefix;
    };
    const Case cases[] = {
        {"169.254.0.1", USBNIC_ADDRESS_IPV4, "169.254.0"},
        {"169.254.0", USBNIC_ADDRESS_IPV4, ""},
        {"1.2.3.4.5", USBNIC_ADDRESS_IPV4, ""},
        {"fe80::1", USBNIC_ADDRESS_IPV4, ""},
        {"fde1:53ba:e9a0:de11:0000:0000:0000:0001", USBNIC_ADDRESS_IPV6, "fde1:53ba:e9a0"},
        {"fe80::1", USBNIC_ADDRESS_IPV6, "fe80::1"},
        {"::1", USBNIC_ADDRESS_IPV6, "::1"},
        {"10.0.0.1", USBNIC_ADDRESS_IPV6, "10.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetAddressPrefix(c.address, c.kind), c.prefix) << c.address << " " << c.kind;
}

TEST_F(UsbnicLinuxSetupTest, AClashMovesTheControllerToAFallback) {
    // The host's main card lies in the controller's /24.
    network.add_link(2, "eth0", {"169.254.0.7"});
    change_state([](ControllerState& s) { s.usbnic_address = "169.254.0.1"; });
    std::string address;
    EXPECT_EQ(enable(address), 0);
    EXPECT_EQ(controller_moves(), std::vector<std::string>{"169.254.1.1"});
    EXPECT_EQ(sim.state().usbnic_address, "169.254.1.1");
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_EQ(network.host_address("olvex"), "169.254.1.2");
    // The host's own address stays as it was.
    EXPECT_EQ(network.links[2].addresses, std::vector<std::string>{"169.254.0.7"});
    // The set-up ran twice: two link steps, two address steps, one address set.
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10000, 5000, 5000, 5000}));
}

TEST_F(UsbnicLinuxSetupTest, WhenEveryFallbackClashesTheControllerStays) {
    network.add_link(2, "eth0", {"169.254.0.7", "169.254.1.7", "128.221.252.7", "128.221.253.7"});
    change_state([](ControllerState& s) { s.usbnic_address = "169.254.0.1"; });
    std::string address;
    EXPECT_EQ(enable(address), 0);
    EXPECT_TRUE(controller_moves().empty());
    EXPECT_EQ(network.host_address("olvex"), "169.254.0.2");
}

TEST_F(UsbnicLinuxSetupTest, AControllerThatKeepsAClashingAddressEndsTheSetup) {
    // A K17 status without an IPv6 address: the controller's address reads as
    // 169.254.1.1 whatever it is asked to move to.
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "";
    });
    network.add_link(2, "eth0", {"169.254.1.7"});
    std::string address;
    EXPECT_EQ(enable(address), 0xE002);
    // Each fallback without a clash was tried once.
    EXPECT_EQ(controller_moves(),
              (std::vector<std::string>{"169.254.0.1", "128.221.252.1", "128.221.253.1"}));
    // The USB-NIC this enable switched on is off again.
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(nic->EnabledByThisObject(), 0);
}

TEST_F(UsbnicLinuxSetupTest, K17WithoutAnIPv6AddressTakesTheIPv4Path) {
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "";
    });
    std::string address;
    EXPECT_EQ(enable(address), 0);
    EXPECT_EQ(address, "169.254.1.1");
    EXPECT_EQ(network.host_address("olvex"), "169.254.1.2");
    // No IPv6 address request reached the kernel.
    for (const auto& m : network.sent) EXPECT_NE(m[4], RTM_NEWADDR);
}

TEST_F(UsbnicLinuxSetupTest, K17OverIPv6) {
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "fd12:3456:789a:1::1";
    });
    std::string address;
    EXPECT_EQ(enable(address), 0);
    EXPECT_EQ(address, "fd12:3456:789a:0001:0000:0000:0000:0001");
    EXPECT_EQ(network.host_address("olvex"), "fd12:3456:789a:1::2");
    // The address request as the kernel reads it.
    const auto& m = network.sent.back();
    ASSERT_EQ(m.size(), 44u);
    EXPECT_EQ(m[0], 44);
    EXPECT_EQ(m[4], 20);                    // RTM_NEWADDR
    EXPECT_EQ(m[6] | (m[7] << 8), 0x0505);  // request, ack, replace, create
    EXPECT_EQ(m[16], 10);                   // AF_INET6
    EXPECT_EQ(m[17], 64);                   // prefix length
    EXPECT_EQ(m[18], 0x80);                 // permanent
    EXPECT_EQ(m[20], usbnic_link_index);
    EXPECT_EQ(m[24], 20);  // attribute length
    EXPECT_EQ(m[26], 2);   // IFA_LOCAL
    EXPECT_EQ(m[43], 2);
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10000, 5000, 2000, 5000}));
}

TEST_F(UsbnicLinuxSetupTest, AnIPv6ClashMovesTheControllerOnce) {
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "fd12:3456:789a:1::1";
    });
    network.add_link(2, "eth0", {"192.0.2.10", "fd12:3456:789a:9::5"});
    std::string address;
    EXPECT_EQ(enable(address), 0);
    const auto sent = sim.state().k17_address_sent;
    EXPECT_EQ(sent[0], 0xfd);
    EXPECT_EQ(sent[1], 0xe1);
    EXPECT_EQ(sent[15], 0x01);
    EXPECT_EQ(address, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
    EXPECT_EQ(network.host_address("olvex"), "fde1:53ba:e9a0:de11::2");
}

TEST_F(UsbnicLinuxSetupTest, TheKernelsAnswerToTheIPv6Address) {
    struct Case {
        const char* name;
        bool answered;
        int error;
        int result;
    };
    const Case cases[] = {
        {"acknowledged", true, 0, 0},
        {"refused", true, -17, 0xE003},  // -EEXIST
        {"no answer within 10 s", false, 0, 0xE003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.add_link(usbnic_link_index, "olvex", {}, IFF_UP);
        network.answer_requests = c.answered;
        network.ack_error = c.error;
        WYRImplUsbnicInterface& n = make_nic();
        EXPECT_EQ(n.setIPtoUsbnicK17("olvex", "fd00::2"), c.result);
        EXPECT_EQ(n.setIPtoUsbnicK17("olvex", "not-an-address"), 0xE003);
        EXPECT_EQ(n.setIPtoUsbnicK17("nosuchlink", "fd00::2"), 0xE003);
        // The link request's answer never fails the set-up; its socket does.
        EXPECT_EQ(n.set_interface_up("olvex"), c.answered ? 0 : -1);
    }
}

TEST_F(UsbnicLinuxSetupTest, AnInterfaceThatIsDownIsBroughtUpUnderItsKernelName) {
    // The object still holds the old name; the kernel's name for the index wins.
    network.add_link(usbnic_link_index, "olvex0", {}, 0);
    WYRImplUsbnicInterface& n = make_nic();
    n.SetLinkIndex(static_cast<std::uint32_t>(usbnic_link_index));
    n.SetInterfaceName("olvex");
    EXPECT_EQ(n.setupHostUsbnicInterface(), 0);
    EXPECT_EQ(n.GetInterfaceName(), "olvex0");
    EXPECT_EQ(network.host_address("olvex0"), "169.254.0.18");
    // An interface that is up skips the flag write.
    network.ioctls.clear();
    EXPECT_EQ(n.BringUsbnicInterfaceUp(), 0);
    EXPECT_EQ(std::count(network.ioctls.begin(), network.ioctls.end(), SIOCSIFFLAGS), 0);
    // Failing ioctls end the set-up with 0xE003.
    for (unsigned long request : {SIOCGIFFLAGS, SIOCSIFADDR}) {
        network.failing_ioctls = {request};
        EXPECT_EQ(n.setupHostUsbnicInterface(), 0xE003) << request;
    }
}

}  // namespace
}  // namespace quon::redfish_test
