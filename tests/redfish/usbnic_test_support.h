// Test set-up of the USB-NIC tests: the simulated controller behind the IPMI
// library's device seam (support/simulated_host.h), a fake lsmod that lists the
// IPMI modules and, unless a test takes it away, usbnet; the system name, the
// IPv6 loopback probe, the usbnet sysfs entry and the ESXi daemon's files put
// under the test's control and restored afterwards.
#pragma once

#include <sys/utsname.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing_hooks.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/testing_hooks.h"
#include "sim_faults.h"
#include "support/simulated_host.h"
#include "usbnic_linux_fakes.h"

namespace quon::redfish_test {

using quon::platform_test::read_text;
using quon::platform_test::write_text;
namespace fs = std::filesystem;

class UsbnicHost : public quon::platform_test::SimulatedHost {
  protected:
    void SetUp() override {
        SimulatedHost::SetUp();
        set_system_name("Linux");
        quon::redfish::testing::reset_esxi_flag_for_testing();
        // No built-in driver unless a test says so.
        quon::redfish::testing::set_usbnet_sysfs_dir_for_testing(
            (work_dir() / "no-sys-module-usbnet").string());
        quon::redfish::testing::set_ipv6_loopback_for_testing(true);
        quon::redfish::testing::set_esxi_daemon_files_for_testing(
            (work_dir() / "request.txt").string(), (work_dir() / "completed.txt").string());
        // A switch-on is recorded in the test's own folder. Not moved back
        // afterwards: the folder is gone then, so no stray write lands anywhere.
        quon::redfish::testing::set_usbnic_record_file_for_testing(usbnic_record().string());
        // The Linux flow's host network: the loopback and the main network
        // card; the USB-NIC's link shows up only when a test asks for it.
        network.add_link(1, "lo", {"127.0.0.1", "::1"});
        network.add_link(2, "eth0", {"192.0.2.10"});
        quon::redfish::testing::set_host_network_for_testing(&network);
        sim.set_link_listener([this](const quon::sim::UsbnicLink& link) {
            if (link.on && !link_is_on && link_appears_on_switch_on) {
                network.link_appears(usbnic_link_index, "olvex");
            } else if (!link.on && link_is_on) {
                network.links.erase(usbnic_link_index);
            }
            link_is_on = link.on;
        });
    }

    void TearDown() override {
        SimulatedHost::TearDown();
        quon::base::testing::set_uname_for_testing({});
        quon::redfish::testing::reset_esxi_flag_for_testing();
        quon::redfish::testing::set_usbnet_sysfs_dir_for_testing("");
        quon::redfish::testing::set_ipv6_loopback_for_testing(std::nullopt);
        quon::redfish::testing::set_esxi_daemon_files_for_testing("", "");
        quon::redfish::testing::set_host_network_for_testing(nullptr);
    }

    // Everything that holds the IPMI library goes before the device does.
    void release_library() override {
        nic.reset();
        WYRUsbnicIPMIHelper::Destroy();
    }

    int run(const std::vector<std::string>& argv, std::string* output) override {
        if (fs::path(argv[0]).filename() == "lsmod") {
            if (output != nullptr) {
                *output = quon::platform_test::kAllIpmiModules;
                if (lists_usbnet) *output += "usbnet                 61440  1 cdc_ether\n";
            }
            return 0;
        }
        return run_other(argv, output);
    }

    // Programs other than lsmod: succeed, printing nothing.
    virtual int run_other(const std::vector<std::string>&, std::string*) { return 0; }

    void set_system_name(const std::string& name) {
        quon::base::testing::set_uname_for_testing([name](struct utsname& out) {
            std::memset(&out, 0, sizeof out);
            std::strncpy(out.sysname, name.c_str(), sizeof out.sysname - 1);
            return 0;
        });
        quon::redfish::testing::reset_esxi_flag_for_testing();
    }

    void change_state(const std::function<void(quon::sim::ControllerState&)>& change) {
        quon::sim::ControllerState state = sim.state();
        change(state);
        sim.set_state(state);
    }

    // The helper and a USB-NIC object over it; the requests of the object's
    // construction are forgotten.
    WYRImplUsbnicInterface& make_nic() {
        auto helper = WYRUsbnicIPMIHelper::Instance();
        EXPECT_NE(helper, nullptr);
        nic = std::make_unique<WYRImplUsbnicInterface>(helper);
        sim.clear_requests();
        return *nic;
    }

    quon::sim::Fault fault_on(std::uint8_t netfn, std::uint8_t cmd, std::uint8_t code,
                              int count = -1, int after = 0) {
        return refused(code, netfn, cmd, count, after);
    }

    int count_sleeps(std::uint64_t ms) {
        int n = 0;
        for (auto s : recorded_sleeps()) n += s == ms ? 1 : 0;
        return n;
    }

    // Where this test's USB-NIC switch-ons are recorded.
    fs::path usbnic_record() const { return work_dir() / "usbnic-record"; }

    bool lists_usbnet = true;
    std::unique_ptr<WYRImplUsbnicInterface> nic;
    FakeHostNetwork network;
    // Whether switching the simulated USB-NIC on makes its link appear.
    bool link_appears_on_switch_on = false;
    bool link_is_on = false;
    int usbnic_link_index = 7;
};

}  // namespace quon::redfish_test
