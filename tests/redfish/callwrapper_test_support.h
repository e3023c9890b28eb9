// Set-up of the tests that run whole Redfish calls: the simulated controller
// over IPMI (K17 Olvex unless a test changes it), redfish-sim on loopback as
// the controller's Redfish service, and the USB-NIC's Linux host flow replaced
// by the controller half of it: the USB-NIC is really switched over IPMI, the
// host side is the loopback interface, and the controller's address and port
// point at redfish-sim.
#pragma once

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_hooks.h"
#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/redfish_pm_details.h"
#include "redfish/testing_hooks.h"
#include "redfish_test_support.h"
#include "sim_faults.h"
#include "support/fork_flushed.h"

namespace quon::redfish_test {

// The answer of a controller whose remote services are ready.
inline constexpr char kZMServicePath[] =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonZMService/Actions/"
    "QuonZMService.GetRemoteServicesAPIStatus";
inline constexpr char kPMAttributesPath[] =
    "/redfish/v1/Managers/Olvex.Embedded.1/Oem/Quon/QuonAttributes/Olvex.Embedded.1";

// A script giving the readiness POST this one answer body, every time.
inline std::string ready_script(const std::string& status = "Ready", int http = 200) {
    return std::string(R"({"POST )") + kZMServicePath + R"(": [{"status": )" +
           std::to_string(http) + R"(, "body": {"Status": ")" + status +
           R"(", "ZMStatus": "Ready"}}]})";
}

// A host without a kernel IPMI device: the IPMI library cannot be opened.
class MissingIpmiDevice : public quon::platform::IpmiDevice {
  public:
    int Open(const char*) override {
        errno = ENOENT;
        return -1;
    }
    void Close(int) override {}
    int Send(int, ipmi_req&) override { return -1; }
    int Wait(int, const timespec&, bool&) override { return -1; }
    int Receive(int, ipmi_recv&) override { return -1; }
};

// The USB-NIC record a process that has ended would have left: a child that
// exits at once, its start time read while it is a zombie, then reaped.
inline std::string ended_process_record() {
    const pid_t child = ::quon::testing::fork_flushed();
    if (child == 0) ::_exit(0);
    std::string start;
    for (int i = 0; i < 500; ++i) {
        const std::string text = read_text("/proc/" + std::to_string(child) + "/stat");
        const auto close = text.rfind(')');
        if (close != std::string::npos) {
            std::istringstream fields(text.substr(close + 2));
            std::string state, field;
            fields >> state;
            for (int f = 4; f <= 21; ++f) fields >> field;
            fields >> start;
            if (state == "Z") break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::waitpid(child, nullptr, 0);
    return std::to_string(child) + " " + start + "\n";
}

class CallHost : public RedfishHost {
  protected:
    void SetUp() override {
        RedfishHost::SetUp();
        // The trace file of the process, also after a reset closed the logger.
        CDebugLogger::GetInstance()->Open(trace_file().string());
        quon::base::testing::set_uname_for_testing([](struct utsname& out) {
            std::memset(&out, 0, sizeof out);
            std::strcpy(out.sysname, "Linux");
            return 0;
        });
        quon::redfish::testing::reset_esxi_flag_for_testing();
        quon::redfish::testing::set_usbnet_sysfs_dir_for_testing(
            (work_dir() / "no-sys-module-usbnet").string());
        quon::redfish::testing::set_ipv6_loopback_for_testing(false);
        quon::redfish::testing::reset_redfish_pm_flags_for_testing();
        // A switch-on is recorded in the test's own folder. Not moved back
        // afterwards: the folder is gone then, so no stray write lands anywhere.
        quon::redfish::testing::set_usbnic_record_file_for_testing(usbnic_record().string());
        quon::redfish::testing::set_usbnic_linux_flow_for_testing(
            [this](WYRImplUsbnicInterface& nic, std::uint8_t& enabled) {
                ++flow_runs;
                std::uint8_t state = 0;
                const int ret = nic.EnableWithRetryStatus(state);
                enabled = state;
                if (ret != 0) return ret;
                if (state == 0 || fail_host_side) return 0xE003;
                nic.SetInterfaceName("lo");
                return 0;
            });
    }

    void TearDown() override {
        RedfishHost::TearDown();
        quon::redfish::testing::reset_usbnic_entry_points_for_testing();
        quon::redfish::testing::set_usbnic_linux_flow_for_testing({});
        quon::base::testing::set_uname_for_testing({});
        quon::redfish::testing::reset_esxi_flag_for_testing();
        quon::redfish::testing::set_usbnet_sysfs_dir_for_testing("");
        quon::redfish::testing::set_ipv6_loopback_for_testing(std::nullopt);
        quon::redfish::testing::reset_redfish_pm_flags_for_testing();
    }

    void release_library() override {
        // The entry points' USB-NIC object holds the IPMI library too.
        quon::redfish::testing::reset_usbnic_entry_points_for_testing();
        RedfishHost::release_library();
        WYRUsbnicIPMIHelper::Destroy();
    }

    // lsmod lists the IPMI modules and usbnet.
    int run(const std::vector<std::string>& argv, std::string* output) override {
        if (fs::path(argv[0]).filename() == "lsmod" && output != nullptr)
            *output = std::string(platform_test::kAllIpmiModules) +
                      (lists_usbnet ? "usbnet                 61440  1 cdc_ether\n" : "");
        return 0;
    }

    // redfish-sim on `listen` with the fixtures and script, and the
    // controller's USB-NIC address and HTTPS port pointing at it.
    // `port` 0 lets redfish-sim choose one.
    quon::testing::RedfishSimProcess& start_controller(
        const std::string& listen, std::map<std::string, std::string> fixtures = {},
        const std::string& script = ready_script(), bool tokens = true, int port = 0) {
        quon::testing::RedfishSimOptions options;
        options.fixtures = std::move(fixtures);
        options.script = script;
        options.port = port;
        auto& process = start_sim(listen, options, tokens);
        auto state = sim.state();
        state.usbnic_address = listen;
        // The K17 status carries no IPv6 address that begins with a zero byte,
        // so an IPv6 loopback controller is a K16 one with an address text.
        if (listen.find(':') != std::string::npos) state.generation = 0x50;
        state.https_port = static_cast<std::uint16_t>(process.port());
        sim.set_state(state);
        return process;
    }

    void set_kind(std::uint8_t kind) {
        auto state = sim.state();
        state.bmc_kind = kind;
        sim.set_state(state);
    }

    void set_generation(std::uint8_t generation) {
        auto state = sim.state();
        state.generation = generation;
        sim.set_state(state);
    }

    // The controller as the simulated one reports it.
    void set_controller(std::uint8_t kind, std::uint8_t generation) {
        set_kind(kind);
        set_generation(generation);
    }

    int count_sleeps(std::uint64_t ms) {
        int n = 0;
        for (auto s : recorded_sleeps()) n += s == ms ? 1 : 0;
        return n;
    }

    // The USB-NIC switch requests of the K17 Olvex: mode 1 on, mode 0 off.
    int k17_switches(std::uint8_t mode) {
        int n = 0;
        for (const auto& r : sim.requests()) {
            if (r.netfn == 0x30 && r.cmd == 0xCF && r.data.size() >= 10 && r.data[0] == 0x00 &&
                r.data[1] == 0x02 && r.data[4] == 0x00 && r.data[9] == mode)
                ++n;
        }
        return n;
    }

    std::vector<quon::testing::RedfishSimRequest> requests_to(const std::string& path) {
        std::vector<quon::testing::RedfishSimRequest> out;
        for (auto& r : redfish_sim->requests())
            if (r.path == path) out.push_back(r);
        return out;
    }

    // Where this test's USB-NIC switch-ons are recorded.
    fs::path usbnic_record() const { return work_dir() / "usbnic-record"; }

    int flow_runs = 0;
    bool lists_usbnet = true;
    bool fail_host_side = false;
};

}  // namespace quon::redfish_test
