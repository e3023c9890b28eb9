// The Linux USB-NIC flow against real netlink: each test forks a child that
// unshares its network namespace, puts the simulated controller's USB-NIC link
// there (a veth pair whose far end, in a namespace of its own, holds the
// controller's address and serves redfish-sim), and runs Enable and Disable.
// ip and curl are the oracles. The host's own namespace is never touched.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "sim_link.h"
#include "support/child_process.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::sim::ControllerState;

// The names of the interfaces of the namespace this process runs in.
std::vector<std::string> interface_names() {
    std::vector<std::string> names;
    struct if_nameindex* list = ::if_nameindex();
    if (list == nullptr) return names;
    for (struct if_nameindex* i = list; i->if_name != nullptr; ++i) names.push_back(i->if_name);
    ::if_freenameindex(list);
    return names;
}

std::string ip_show(const std::string& what) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "-o"};
    std::istringstream words(what);
    for (std::string w; words >> w;) argv.push_back(w);
    return quon::testing::program_output(argv);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class UsbnicLinuxNetnsTest : public UsbnicHost {
  protected:
    static constexpr int kNoNamespace = 77;

    // Runs `body` in a child process inside a fresh network namespace, with
    // the simulated link following the simulated controller; the child's
    // failed checks come back as text and fail the test here.
    void in_private_netns(const std::function<void(quon::sim::SimLink&)>& body) {
        const std::vector<std::string> before = interface_names();
        const fs::path fixtures = work_dir() / "fixtures" / "redfish" / "v1";
        fs::create_directories(fixtures);
        write_text(fixtures / "index.json", R"({"Id":"RootService","Name":"Simulated"})");
        fs::create_directories(work_dir() / "certs");
        quon::sim::SimLink::Options options;
        options.service = {QUON_REDFISH_SIM, "--cert-dir", (work_dir() / "certs").string(),
                           "--fixtures", (work_dir() / "fixtures").string()};

        const quon::testing::ChildReport child = quon::testing::run_in_child([&](int report) {
            failures_fd_ = report;
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
            quon::sim::run_ip({"link", "set", "lo", "up"});
            // Real netlink and interface requests from here on.
            quon::redfish::testing::set_host_network_for_testing(nullptr);
            {
                quon::sim::SimLink link(options);
                auto follow = [this, &link](const quon::sim::UsbnicLink& state) {
                    const std::string error = link.apply(state);
                    if (!error.empty()) fail("link: " + error);
                };
                follow(quon::sim::usbnic_link_of(sim.state()));
                sim.set_link_listener(follow);
                body(link);
                sim.set_link_listener({});
                release_library();
            }
        });
        ASSERT_TRUE(child.ran);
        const int status = child.status;
        const std::string& failures = child.text;
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
            GTEST_SKIP() << "no private network namespace here (needs CAP_SYS_ADMIN)";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(failures, "");
        // Nothing appeared in, or went from, the namespace the tests run in.
        EXPECT_EQ(interface_names(), before);
    }

    void check(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }
    void fail(const std::string& what) { quon::testing::write_report(failures_fd_, what + "\n"); }

    int failures_fd_ = -1;
};

TEST_F(UsbnicLinuxNetnsTest, EnableAndDisableOverIPv4) {
    change_state([](ControllerState& s) { s.usbnic_address = "169.254.0.1"; });
    in_private_netns([this](quon::sim::SimLink& link) {
        check(ip_show("link show dev olvex").empty(), "a link before the switch-on");
        WYRImplUsbnicInterface& n = make_nic();
        std::string address, name;
        std::uint32_t port = 0;
        const int rc = n.Enable(&address, &port, &name);
        check(rc == 0, "Enable gave " + std::to_string(rc));
        check(address == "169.254.0.1", "controller address " + address);
        check(name == "olvex", "interface name " + name);
        check(contains(ip_show("link show dev olvex"), ",UP"), "olvex is not up");
        check(contains(ip_show("-4 addr show dev olvex"), "inet 169.254.0.2/"),
              "host address: " + ip_show("-4 addr show dev olvex"));
        check(link.controller_pid() != 0, "no controller namespace");
        // The controller's Redfish service answers over the link.
        const std::string root = quon::testing::program_output(
            {"/usr/bin/curl", "-sk", "--max-time", "10", "https://169.254.0.1:443/redfish/v1"});
        check(contains(root, "RootService"), "Redfish root over the link: " + root);

        check(n.Disable() == 0, "Disable failed");
        check(!sim.state().usbnic_on, "the USB-NIC is still on");
        check(ip_show("link show dev olvex").empty(), "the link is still there");
        check(link.controller_pid() == 0, "the controller namespace is still held");
    });
}

TEST_F(UsbnicLinuxNetnsTest, EnableAndDisableOverIPv6OnK17) {
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "fde1:53ba:e9a0:de11::1";
    });
    in_private_netns([this](quon::sim::SimLink&) {
        WYRImplUsbnicInterface& n = make_nic();
        std::string address;
        const int rc = n.Enable(&address, nullptr, nullptr);
        check(rc == 0, "Enable gave " + std::to_string(rc));
        check(address == "fde1:53ba:e9a0:de11:0000:0000:0000:0001",
              "controller address " + address);
        check(contains(ip_show("-6 addr show dev olvex"), "inet6 fde1:53ba:e9a0:de11::2/64"),
              "host address: " + ip_show("-6 addr show dev olvex"));
        check(n.Disable() == 0, "Disable failed");
        check(ip_show("link show dev olvex").empty(), "the link is still there");
    });
}

TEST_F(UsbnicLinuxNetnsTest, K17WithoutIPv6AddressGetsTheIPv4LinkAddress) {
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "";
    });
    in_private_netns([this](quon::sim::SimLink&) {
        WYRImplUsbnicInterface& n = make_nic();
        std::string address;
        const int rc = n.Enable(&address, nullptr, nullptr);
        check(rc == 0, "Enable gave " + std::to_string(rc));
        check(address == "169.254.1.1", "controller address " + address);
        check(contains(ip_show("-4 addr show dev olvex"), "inet 169.254.1.2/"),
              "host address: " + ip_show("-4 addr show dev olvex"));
        check(!contains(ip_show("-6 addr show dev olvex"), "a9fe:"),
              "an IPv6 address of the IPv4 bytes");
        check(n.Disable() == 0, "Disable failed");
    });
}

TEST_F(UsbnicLinuxNetnsTest, AUsbnicThatWasOnStaysOn) {
    change_state([](ControllerState& s) {
        s.usbnic_address = "169.254.0.1";
        s.usbnic_on = true;
    });
    in_private_netns([this](quon::sim::SimLink& link) {
        check(!ip_show("link show dev olvex").empty(), "no link for the USB-NIC that is on");
        WYRImplUsbnicInterface& n = make_nic();
        std::string address;
        const int rc = n.Enable(&address, nullptr, nullptr);
        check(rc == 0, "Enable gave " + std::to_string(rc));
        check(contains(ip_show("-4 addr show dev olvex"), "inet 169.254.0.2/"),
              "host address: " + ip_show("-4 addr show dev olvex"));
        for (const auto& r : request_hex())
            check(r.rfind("30 cf 00", 0) != 0, "a switch request: " + r);
        check(n.Disable() == 0, "Disable failed");
        check(sim.state().usbnic_on, "the USB-NIC was switched off");
        check(!ip_show("link show dev olvex").empty(), "the link went");
        check(link.controller_pid() != 0, "the controller namespace went");
    });
}

// The controller switches on but its link never shows: the wait for the
// kernel's notification (45 s) ends as soon as the run is told to stop, and
// the USB-NIC is switched off again.
TEST_F(UsbnicLinuxNetnsTest, AStopEndsTheWaitForTheLink) {
    change_state([](ControllerState& s) { s.usbnic_address = "169.254.0.1"; });
    in_private_netns([this](quon::sim::SimLink&) {
        sim.set_link_listener({});
        WYRImplUsbnicInterface& n = make_nic();
        // The stop comes once the USB-NIC is on, at the pause before the wait
        // for its link, however slowly the switch-on went.
        quon::testing::set_sleeper_for_testing([this](std::uint64_t) {
            if (sim.state().usbnic_on) quon::platform::request_stop();
        });
        const auto started = std::chrono::steady_clock::now();
        std::string address;
        const int rc = n.Enable(&address, nullptr, nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        check(rc == 0xE003, "Enable gave " + std::to_string(rc));
        // Well before the 45 s the wait would take without the stop; the
        // rest of the room is for a loaded machine.
        check(took < std::chrono::seconds(30),
              "Enable took " + std::to_string(std::chrono::duration<double>(took).count()) + " s");
        check(!sim.state().usbnic_on, "the USB-NIC was left on");
        check(n.EnabledByThisObject() == 0, "the flag is still set");
        check(!fs::exists(usbnic_record()), "the switch-on is still recorded");
    });
}

}  // namespace
}  // namespace quon::redfish_test
