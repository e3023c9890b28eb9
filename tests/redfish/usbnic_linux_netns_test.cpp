// The Linux USB-NIC flow against real netlink: each test forks a child that
// unshares its network namespace, puts the simulated controller's USB-NIC link
// there (a veth pair whose far end, in a namespace of its own, holds the
// controller's address and serves redfish-sim), and runs Enable and Disable.
// ip and curl are the oracles. The host's own namespace is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "sim_link.h"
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

// A program's standard output; empty when it did not end with status 0.
std::string output_of(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

std::string ip_show(const std::string& what) {
    std::vector<std::string> argv = {"/usr/sbin/ip", "-o"};
    std::istringstream words(what);
    for (std::string w; words >> w;) argv.push_back(w);
    return output_of(argv);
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

        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            failures_fd_ = report[1];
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
            ::_exit(0);
        }
        ::close(report[1]);
        std::string failures;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) failures.append(buffer, n);
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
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
    void fail(const std::string& what) {
        const std::string line = what + "\n";
        [[maybe_unused]] ssize_t ignored = ::write(failures_fd_, line.data(), line.size());
    }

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
        const std::string root = output_of(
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

}  // namespace
}  // namespace quon::redfish_test
