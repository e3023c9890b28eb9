// Link discovery of the Linux USB-NIC flow against the simulated controller
// and a host network fed with link-notification datagrams: which notified link
// is taken for the USB-NIC's, how long the flow waits for one, and what it
// does when the controller's USB-NIC does not come on or is already on.
#include <gtest/gtest.h>

#include "netlink/netlink_walk.h"
#include "redfish/netlink_messages.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::sim::ControllerState;

class UsbnicLinuxDiscoveryTest : public UsbnicHost {};

TEST_F(UsbnicLinuxDiscoveryTest, PicksTheNotifiedLink) {
    struct Arrival {
        std::uint64_t after_ms;
        std::vector<LinkNotice> notices;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        int result;
        std::uint32_t index;     // the link taken (0: none)
        std::vector<int> waits;  // the wait's time-outs, in milliseconds
    };
    const Case cases[] = {
        {"new link", {{300, {{7, "enx0a1b2c3d4e5f"}}}}, 0, 7, {45000}},
        {"two new links in one datagram: the later wins",
         {{0, {{7, "enx0a1b2c3d4e5f"}, {8, "enx1a1b2c3d4e5f"}}}},
         0,
         8,
         {45000}},
        {"an existing interface is skipped, the wait goes on",
         {{2000, {{2, "eth0"}}}, {5000, {{7, "enx0a1b2c3d4e5f"}}}},
         0,
         7,
         {45000, 43000}},
        {"only existing interfaces: the wait runs out",
         {{2000, {{2, "eth0"}}}, {3000, {{1, "lo"}, {2, "eth0"}}}},
         0xE003,
         0,
         {45000, 43000, 40000}},
        {"an existing interface with the USB-NIC's prefix is taken",
         {{0, {{5, "olvex"}}}},
         0,
         5,
         {45000}},
        {"an existing link beside a new one", {{0, {{7, "usb0"}, {2, "eth0"}}}}, 0, 7, {45000}},
        {"a deleted link is no new link",
         {{0, {{7, "usb0", RTM_DELLINK}}}},
         0xE003,
         0,
         {45000, 45000}},
        {"no notification at all", {}, 0xE003, 0, {45000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.links.erase(5);
        network.links.erase(7);
        network.links.erase(8);
        network.arrivals.clear();
        network.wait_timeouts.clear();
        // Existing interfaces: lo, eth0 and an interface already called "olvex".
        network.add_link(5, "olvex");
        change_state([](ControllerState& s) { s.usbnic_on = false; });
        WYRImplUsbnicInterface& n = make_nic();
        n.SetBMCType(BMC_TYPE_OLVEX);
        // The notified links exist once the controller has switched on.
        std::uint64_t at = 0;
        for (const auto& a : c.arrivals) {
            at += a.after_ms;
            network.notify(link_batch(a.notices), at);
        }
        sim.set_link_listener([&](const quon::sim::UsbnicLink& link) {
            if (!link.on) return;
            network.add_link(7, "enx0a1b2c3d4e5f", {}, 0);
            network.add_link(8, "enx1a1b2c3d4e5f", {}, 0);
        });
        std::uint8_t state = 9;
        EXPECT_EQ(n.WaitForUsbnicLink(state), c.result);
        EXPECT_EQ(network.wait_timeouts, c.waits);
        EXPECT_EQ(network.bound_groups.front(), 1u);  // RTMGRP_LINK
        if (c.result == 0) {
            EXPECT_EQ(state, 1);
            EXPECT_EQ(n.GetLinkIndex(), c.index);
            EXPECT_EQ(n.GetInterfaceName(), network.links[static_cast<int>(c.index)].name);
            // The host end was set up: up, with the controller's partner address.
            EXPECT_EQ(network.host_address(n.GetInterfaceName()), "169.254.0.18");
        } else {
            // The wait ran out with the USB-NIC on: the state says so.
            EXPECT_EQ(state, 1);
            EXPECT_EQ(n.GetLinkIndex(), 0u);
        }
        network.bound_groups.clear();
        sim.set_link_listener({});
    }
}

TEST_F(UsbnicLinuxDiscoveryTest, WaitsAfterTheSwitchOnByControllerKind) {
    link_appears_on_switch_on = true;
    for (const auto& step : {std::pair{1, 10000u}, std::pair{2, 20000u}}) {
        // Plain names, not bindings: clang before 16 cannot capture a binding.
        const int kind = step.first;
        const unsigned settle = step.second;
        change_state([&](ControllerState& s) {
            s.bmc_kind = static_cast<std::uint8_t>(kind);
            s.usbnic_on = false;
        });
        link_is_on = false;
        sleeps.clear();
        WYRImplUsbnicInterface& n = make_nic();
        std::uint8_t state = 0;
        EXPECT_EQ(n.EnableUsbnicLinux(state), 0) << kind;
        EXPECT_EQ(state, 1);
        // The settle time, then the set-up's pauses after the link and the address steps.
        EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{settle, 5000, 5000})) << kind;
        EXPECT_EQ(n.GetInterfaceName(), "olvex");
        EXPECT_EQ(network.host_address("olvex"), "169.254.0.18");
        EXPECT_EQ(network.links[usbnic_link_index].flags & IFF_UP, IFF_UP);
    }
}

TEST_F(UsbnicLinuxDiscoveryTest, AUsbnicThatStaysOffIsNotWaitedFor) {
    // The switch-on is answered, but the controller drops the link at once:
    // the status keeps reading off.
    sim.set_link_listener([this](const quon::sim::UsbnicLink& link) {
        if (link.on) change_state([](ControllerState& s) { s.usbnic_on = false; });
    });
    WYRImplUsbnicInterface& n = make_nic();
    std::uint8_t state = 9;
    EXPECT_EQ(n.EnableUsbnicLinux(state), 0xE002);
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(network.wait_timeouts.empty());
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{10000});
}

// A status answer of its completion code alone reads nothing: the first state
// read fails, and nothing is switched on.
TEST_F(UsbnicLinuxDiscoveryTest, AStatusAnswerWithoutItsStateFailsTheFirstRead) {
    sim.inject(fault_on(0x30, 0xCF, 0x00, -1));
    WYRImplUsbnicInterface& n = make_nic();
    sim.clear_requests();
    std::uint8_t state = 9;
    EXPECT_EQ(n.EnableUsbnicLinux(state), 1);
    EXPECT_EQ(state, 0);
    for (const auto& r : request_hex()) EXPECT_NE(r.rfind("30 cf 00", 0), 0u) << r;
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(UsbnicLinuxDiscoveryTest, AnOlvexAlreadyOnIsOnlySetUp) {
    change_state([](ControllerState& s) { s.usbnic_on = true; });
    network.add_link(usbnic_link_index, "olvex", {}, 0);
    WYRImplUsbnicInterface& n = make_nic();
    std::string address;
    std::uint32_t port = 0;
    std::string name;
    EXPECT_EQ(n.Enable(&address, &port, &name), 0);
    EXPECT_EQ(address, "169.254.0.17");
    EXPECT_EQ(port, 443u);
    EXPECT_EQ(name, "olvex");
    // No switch-on request and no netlink subscription.
    for (const auto& r : request_hex()) EXPECT_NE(r.rfind("30 cf 00", 0), 0u) << r;
    EXPECT_TRUE(network.bound_groups.empty() ||
                std::find(network.bound_groups.begin(), network.bound_groups.end(), 1u) ==
                    network.bound_groups.end());
    EXPECT_EQ(network.host_address("olvex"), "169.254.0.18");
    EXPECT_EQ(n.EnabledByThisObject(), 0);
    // So Disable leaves the USB-NIC on.
    sim.clear_requests();
    EXPECT_EQ(n.Disable(), 0);
    EXPECT_TRUE(request_hex().empty());
    EXPECT_TRUE(sim.state().usbnic_on);
}

TEST_F(UsbnicLinuxDiscoveryTest, AnOpenBmcAlreadyOnIsSwitchedOffAndOnAgain) {
    link_appears_on_switch_on = true;
    change_state([](ControllerState& s) {
        s.bmc_kind = 2;
        s.usbnic_on = true;
    });
    link_is_on = true;
    WYRImplUsbnicInterface& n = make_nic();
    std::uint8_t state = 0;
    EXPECT_EQ(n.EnableUsbnicLinux(state), 0);
    EXPECT_EQ(state, 1);
    const auto requests = request_hex();
    const auto off =
        std::find(requests.begin(), requests.end(), "30 cf 00 00 04 00 00 00 2a 00 00 00");
    const auto on =
        std::find(requests.begin(), requests.end(), "30 cf 00 00 04 00 00 00 2a 00 00 15");
    ASSERT_NE(off, requests.end());
    ASSERT_NE(on, requests.end());
    EXPECT_LT(off, on);
    EXPECT_EQ(n.EnabledByThisObject(), 1);
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10000, 20000, 5000, 5000}));
}

TEST_F(UsbnicLinuxDiscoveryTest, NetlinkFailuresEndTheFlow) {
    network.socket_fails = true;
    WYRImplUsbnicInterface& n = make_nic();
    std::uint8_t state = 9;
    EXPECT_EQ(n.EnableUsbnicLinux(state), 0xE003);
    EXPECT_EQ(state, 0);
    EXPECT_FALSE(sim.state().usbnic_on);  // nothing was switched on
}

TEST(NetlinkMessagesTest, ReadsTheLinksOfANotificationSafely) {
    using quon::netlink::WalkMessages;
    using quon::redfish::netlink::ReadLinkMessage;
    const std::vector<std::uint8_t> two = link_batch({{3, "a"}, {4, "bb"}});
    const auto both = WalkMessages(two);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(ReadLinkMessage(both[0].payload)->name, "a");
    EXPECT_EQ(ReadLinkMessage(both[1].payload)->index, 4);
    EXPECT_EQ(ReadLinkMessage(both[1].payload)->name, "bb");
    // The second message's length reaches past the datagram: the first is read.
    const std::vector<std::uint8_t> cut(two.begin(), two.end() - 1);
    ASSERT_EQ(WalkMessages(cut).size(), 1u);
    EXPECT_EQ(ReadLinkMessage(WalkMessages(cut)[0].payload)->name, "a");
    // A payload shorter than the link header is no link.
    EXPECT_FALSE(ReadLinkMessage(std::span<const std::uint8_t>(both[0].payload.data(), 15)));
    // A name attribute without its NUL, and one cut short, read safely.
    std::vector<std::uint8_t> name = link_batch({{9, "olvex"}});
    name[name.size() - 3] = 'X';  // over the NUL and the padding
    name[name.size() - 2] = 'Y';
    name[name.size() - 1] = 'Z';
    const auto link = ReadLinkMessage(WalkMessages(name)[0].payload);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->index, 9);
    EXPECT_EQ(link->name.rfind("olvex", 0), 0u);
}

}  // namespace
}  // namespace quon::redfish_test
