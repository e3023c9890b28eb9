// The USB-NIC interface against the simulated controller on a Linux host: the
// enabled-by-this-object flag through Enable, Disable, GetStatus and the forced
// forms, the switch-on and switch-off request sequences, the controller's
// address as the host side receives it, and the host probes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "redfish/WYRRedfishIFBuilder.h"
#include "redfish/host_probes.h"
#include "redfish/usbnic_address.h"
#include "redfish/usbnic_record.h"
#include "redfish_test_support.h"
#include "support/child_process.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::sim::ControllerState;

// Has no members of its own; every test uses the UsbnicHost fixture's simulator, object factory
// and records.
class UsbnicInterfaceTest : public UsbnicHost {};

// The five requests, in order, that switch the USB-NIC on below K17; tests compare request_hex()
// with this list exactly.
const std::vector<std::string> kSwitchOnK16 = {
    "30 cf 00 00 04 00 00 00 2a 00 00 15",
    "30 cf 00 00 10 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
    "30 cf 00 00 10 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
    "30 cf 00 00 04 00 24 00 00 00 00 00",
    "30 cf 00 00 02 00 28 00 00 00",
};
// The matching switch-off sequence. It differs from kSwitchOnK16 only in the last byte of its
// first request.
const std::vector<std::string> kSwitchOffK16 = {
    "30 cf 00 00 04 00 00 00 2a 00 00 00",
    "30 cf 00 00 10 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
    "30 cf 00 00 10 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
    "30 cf 00 00 04 00 24 00 00 00 00 00",
    "30 cf 00 00 02 00 28 00 00 00",
};

TEST_F(UsbnicInterfaceTest, ConstructionAsksKindAndGeneration) {
    auto helper = WYRUsbnicIPMIHelper::Instance();
    ASSERT_NE(helper, nullptr);
    sim.clear_requests();
    change_state([](ControllerState& s) { s.generation = 0x61; });
    nic = std::make_unique<WYRImplUsbnicInterface>(helper);
    // Construction alone sends two requests: kind, then generation. A generation of 0x61 is taken
    // as K17 or later.
    EXPECT_EQ(request_hex(), (std::vector<std::string>{"30 a2 10 00 00 00 00 00", "30 bd"}));
    EXPECT_EQ(nic->GetBMCType(), BMC_TYPE_OLVEX);
    EXPECT_TRUE(nic->IsK17Olvex());
    // A fresh object holds nothing: flag 0, link index 0 and an empty interface name.
    EXPECT_EQ(nic->EnabledByThisObject(), 0);
    EXPECT_EQ(nic->GetLinkIndex(), 0u);
    EXPECT_EQ(nic->GetInterfaceName(), "");

    // A kind request that fails counts as the OpenBMC-based controller.
    sim.inject(unanswered(0x30, 0xA2));
    WYRImplUsbnicInterface other(helper);
    EXPECT_EQ(other.GetBMCType(), BMC_TYPE_OPENBMC);
    EXPECT_FALSE(other.IsK17Olvex());
}

TEST_F(UsbnicInterfaceTest, GetStatus) {
    WYRImplUsbnicInterface& n = make_nic();
    // GetStatus needs an out pointer and returns 0xE00B on nullptr. It writes 0 or 1 from the
    // controller's state, and a failed read becomes 0xE002.
    EXPECT_EQ(n.GetStatus(nullptr), 0xE00B);
    std::uint8_t on = 9;
    EXPECT_EQ(n.GetStatus(&on), 0);
    EXPECT_EQ(on, 0);
    change_state([](ControllerState& s) { s.usbnic_on = true; });
    EXPECT_EQ(n.GetStatus(&on), 0);
    EXPECT_EQ(on, 1);
    sim.inject(fault_on(0x30, 0xCF, 0xC1));
    EXPECT_EQ(n.GetStatus(&on), 0xE002);
}

TEST_F(UsbnicInterfaceTest, SwitchOnAndOffBelowK17) {
    WYRImplUsbnicInterface& n = make_nic();
    EXPECT_EQ(n.SetUsbnicState(true), 0);
    EXPECT_EQ(request_hex(), kSwitchOnK16);
    EXPECT_EQ(n.EnabledByThisObject(), 1);
    EXPECT_TRUE(sim.state().usbnic_on);

    sim.clear_requests();
    EXPECT_EQ(n.Disable(), 0);
    EXPECT_EQ(request_hex(), kSwitchOffK16);
    EXPECT_EQ(n.EnabledByThisObject(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    // The switch-off after this object's own switch-on is followed by one 10000 ms pause.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{10000});

    // Disable again: this object no longer holds the USB-NIC on.
    sim.clear_requests();
    EXPECT_EQ(n.Disable(), 0);
    EXPECT_TRUE(request_hex().empty());
}

TEST_F(UsbnicInterfaceTest, AFailedVlanStepFallsBackToACheck) {
    WYRImplUsbnicInterface& n = make_nic();
    // The VLAN request is the fifth 30 CF request; then status, address, port.
    sim.inject(fault_on(0x30, 0xCF, 0xCC, 1, 4));
    // A refused VLAN request does not fail SetUsbnicState. The fallback check finds the USB-NIC
    // on, so the call returns 0 and sets the flag.
    EXPECT_EQ(n.SetUsbnicState(true), 0);
    EXPECT_EQ(n.EnabledByThisObject(), 1);
    const auto requests = request_hex();
    // Nine requests: the five of the switch-on, then requests[5] for the check's status read,
    // followed by the rest of the check.
    ASSERT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests[5], "30 cf 01 00 04 00 00 00 00");
    EXPECT_EQ(requests[6], "30 d6 01 00 01 00 00 00");

    // With the USB-NIC reading off after all, the flag stays clear: here the
    // controller drops its link again at once after the mode request.
    WYRImplUsbnicInterface& m = make_nic();
    change_state([](ControllerState& s) { s.usbnic_on = false; });
    // The listener runs on each link change. Switching the state off whenever the link comes on
    // makes the check read off.
    sim.set_link_listener([this](const quon::sim::UsbnicLink& link) {
        if (link.on) change_state([](ControllerState& s) { s.usbnic_on = false; });
    });
    sim.inject(fault_on(0x30, 0xCF, 0xCC, 1, 4));
    EXPECT_EQ(m.SetUsbnicState(true), 0);
    EXPECT_EQ(m.EnabledByThisObject(), 0);
    sim.set_link_listener({});

    // A status answer of its completion code alone reads nothing: the USB-NIC
    // may be on, so the switch-on is this object's to undo. (Each fault counts
    // the requests that reach it: both let four through.)
    WYRImplUsbnicInterface& o = make_nic();
    change_state([](ControllerState& s) { s.usbnic_on = false; });
    sim.inject(fault_on(0x30, 0xCF, 0xCC, 1, 4));
    sim.inject(fault_on(0x30, 0xCF, 0x00, 1, 4));
    // Returns 1 here, yet the flag is set.
    EXPECT_EQ(o.SetUsbnicState(true), 1);
    EXPECT_EQ(o.EnabledByThisObject(), 1);
}

// Below K17 the switch-on is several requests. Once the mode request went
// through, a failing step leaves a USB-NIC that may be on: the object holds it
// as its own switch-on (flag set, recorded), so Disable switches it off again.
TEST_F(UsbnicInterfaceTest, ASwitchOnFailingAfterTheModeChangeIsThisObjectsToUndo) {
    using Bytes = std::vector<std::uint8_t>;
    // Refuses, once and with completion code 0xCC, the 30 CF request whose data matches the given
    // bytes; the case names say which step each one targets.
    auto refusedOnce = [](Bytes data) { return on_data(refused(0xCC, 0x30, 0xCF, 1), data); };
    struct Case {
        const char* name;
        std::vector<quon::sim::Fault> faults;
        int result;
        bool held;  // the USB-NIC is this object's to switch off
    };
    // Only a refused mode request leaves nothing held. Every later refusal leaves the flag set,
    // the record owned by this process, and a full switch-off to be sent on Disable. Most cases
    // return 1; the last returns the check's 0xCC.
    const Case cases[] = {
        {"mode request refused", {refusedOnce({0x00, 0x00, 0x04, 0x00, 0x00})}, 1, false},
        {"controller address refused", {refusedOnce({0x00, 0x00, 0x10, 0x00, 0x10})}, 1, true},
        {"host address refused", {refusedOnce({0x00, 0x00, 0x10, 0x00, 0x14})}, 1, true},
        {"subnet refused", {refusedOnce({0x00, 0x00, 0x04, 0x00, 0x24})}, 1, true},
        {"VLAN and the status read of the check refused",
         {refusedOnce({0x00, 0x00, 0x02, 0x00, 0x28}), refusedOnce({0x01, 0x00})},
         0xCC,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        change_state([](ControllerState& s) { s.usbnic_on = false; });
        WYRImplUsbnicInterface& n = make_nic();
        for (const auto& fault : c.faults) sim.inject(fault);
        EXPECT_EQ(n.SetUsbnicState(true), c.result);
        EXPECT_EQ(n.EnabledByThisObject(), c.held ? 1 : 0);
        EXPECT_EQ(sim.state().usbnic_on, c.held) << "the mode request went through";
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(),
                  c.held ? quon::redfish::UsbnicRecordOwner::kThisProcess
                         : quon::redfish::UsbnicRecordOwner::kNone);

        sim.clear_requests();
        EXPECT_EQ(n.Disable(), 0);
        EXPECT_EQ(request_hex(), c.held ? kSwitchOffK16 : std::vector<std::string>{});
        EXPECT_FALSE(sim.state().usbnic_on);
        EXPECT_EQ(n.EnabledByThisObject(), 0);
        // In every case, Disable leaves no record file behind.
        EXPECT_FALSE(fs::exists(usbnic_record()));
    }
}

TEST_F(UsbnicInterfaceTest, K17SwitchOnWhoseCheckFailsKeepsTheFlag) {
    change_state([](ControllerState& s) {
        s.generation = 0x61;
        s.usbnic_ipv6 = "fde1:53ba:e9a0:de11::1";
    });
    WYRImplUsbnicInterface& n = make_nic();
    // Mode request answered, the status read that follows refused.
    sim.inject(fault_on(0x30, 0xCF, 0xCC, 1, 1));
    // From K17 on, a refused status read after an answered mode request returns 0xCC but keeps the
    // flag, and the switch-off below is a single request.
    EXPECT_EQ(n.SetUsbnicState(true), 0xCC);
    EXPECT_EQ(n.EnabledByThisObject(), 1);
    EXPECT_TRUE(sim.state().usbnic_on);

    sim.clear_requests();
    EXPECT_EQ(n.Disable(), 0);
    EXPECT_EQ(request_hex(),
              std::vector<std::string>{"30 cf 00 02 18 00 00 00 18 00 01 00 00 00 00 00 00 00 "
                                       "00 00 00 00 00 00 00 00 00 00 00 00 00 00"});
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(n.EnabledByThisObject(), 0);
}

TEST_F(UsbnicInterfaceTest, SwitchesOffAfterTheLibraryFinalized) {
    WYRImplUsbnicInterface& n = make_nic();
    ASSERT_EQ(n.SetUsbnicState(true), 0);
    // The end of a Redfish call drops the process-wide helper ...
    EXPECT_EQ(API_WYR_REDFISH::Finalize(), 0);
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
    // ... while the object keeps the one it was built with.
    sim.clear_requests();
    EXPECT_EQ(n.Disable(), 0);
    // The full switch-off still goes out, through the helper the object was built with.
    EXPECT_EQ(request_hex(), kSwitchOffK16);
    EXPECT_FALSE(sim.state().usbnic_on);
}

TEST_F(UsbnicInterfaceTest, EnableWithRetryStatusLeavesAUsbnicThatIsOn) {
    change_state([](ControllerState& s) { s.usbnic_on = true; });
    WYRImplUsbnicInterface& n = make_nic();
    std::uint8_t state = 0;
    // Already on: one status read, state 1, and the flag stays 0.
    EXPECT_EQ(n.EnableWithRetryStatus(state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(n.EnabledByThisObject(), 0);
    EXPECT_EQ(request_hex(), std::vector<std::string>{"30 cf 01 00 04 00 00 00 00"});

    change_state([](ControllerState& s) { s.usbnic_on = false; });
    sim.clear_requests();
    EXPECT_EQ(n.EnableWithRetryStatus(state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(n.EnabledByThisObject(), 1);
    // Off: 1 + 5 + 1 = 7 requests, that is, a status read, the five-step switch-on and one more
    // request. The flag is set.
    EXPECT_EQ(request_hex().size(), 1u + kSwitchOnK16.size() + 1u);
}

TEST_F(UsbnicInterfaceTest, EnableOnLinuxWithoutTheInterfaceSwitchesOffAgain) {
    // The controller switches on, but the host's kernel never reports a link.
    WYRImplUsbnicInterface& n = make_nic();
    std::string address = "untouched";
    std::uint32_t port = 7;
    EXPECT_EQ(n.Enable(&address, &port, nullptr), 0xE003);
    // On failure, both outputs keep the values passed in.
    EXPECT_EQ(address, "untouched");
    EXPECT_EQ(port, 7u);
    // The expected order is kind, two status reads, switch-on, status read, switch-off. The wait
    // for the kernel link uses one 45000 ms timeout, and there are two 10000 ms pauses.
    std::vector<std::string> expected = {"30 a2 10 00 00 00 00 00", "30 cf 01 00 04 00 00 00 00",
                                         "30 cf 01 00 04 00 00 00 00"};
    expected.insert(expected.end(), kSwitchOnK16.begin(), kSwitchOnK16.end());
    expected.push_back("30 cf 01 00 04 00 00 00 00");
    expected.insert(expected.end(), kSwitchOffK16.begin(), kSwitchOffK16.end());
    EXPECT_EQ(request_hex(), expected);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(n.EnabledByThisObject(), 0);
    EXPECT_EQ(network.wait_timeouts, std::vector<int>{45000});
    EXPECT_EQ(recorded_sleeps(), (std::vector<std::uint64_t>{10000, 10000}));
}

TEST_F(UsbnicInterfaceTest, EnableWithoutAnAddressArgumentSendsNothing) {
    WYRImplUsbnicInterface& n = make_nic();
    std::uint32_t port = 0;
    std::string name;
    // The address pointer is required; without it, Enable and ForceEnable return 0xE000.
    EXPECT_EQ(n.Enable(nullptr, &port, &name), 0xE000);
    EXPECT_EQ(n.ForceEnable(nullptr, &port, &name), 0xE000);
    std::string address;
    // ForceEnable also needs the name pointer. With an address but no name it still returns
    // 0xE000, and none of the three calls sends anything.
    EXPECT_EQ(n.ForceEnable(&address, &port, nullptr), 0xE000);
    EXPECT_TRUE(request_hex().empty());
}

TEST_F(UsbnicInterfaceTest, MissingUsbnetGivesTheGenerationsCode) {
    lists_usbnet = false;
    struct Case {
        std::uint8_t generation;
        int code;
    };
    for (const Case c : {Case{0x50, 0xE013}, Case{0x61, 0xE012}}) {
        change_state([&](ControllerState& s) { s.generation = c.generation; });
        WYRImplUsbnicInterface& n = make_nic();
        std::string address;
        // With usbnet not listed, Enable returns 0xE013 below K17 and 0xE012 from K17 on.
        EXPECT_EQ(n.Enable(&address, nullptr, nullptr), c.code);
        // The flow ran first: the kind request was sent.
        EXPECT_EQ(request_hex().front(), "30 a2 10 00 00 00 00 00");
        // The forced form does not look for usbnet.
        std::string name = "untouched";
        // ForceEnable skips the usbnet check, fails later with 0xE003, and clears name.
        EXPECT_EQ(n.ForceEnable(&address, nullptr, &name), 0xE003);
        EXPECT_EQ(name, "");
    }
    // A failed generation request counts as K17 or later.
    change_state([](ControllerState& s) { s.generation = 0x50; });
    WYRImplUsbnicInterface& n = make_nic();
    sim.inject(unanswered(0x30, 0xBD));
    std::string address;
    EXPECT_EQ(n.Enable(&address, nullptr, nullptr), 0xE012);
}

TEST_F(UsbnicInterfaceTest, ForcedFormsLeaveTheFlag) {
    WYRImplUsbnicInterface& n = make_nic();
    // ForceDisable sends the full switch-off whether or not the object holds the USB-NIC, and
    // never changes the flag.
    EXPECT_EQ(n.ForceDisable(), 0);
    EXPECT_EQ(request_hex(), kSwitchOffK16);
    EXPECT_EQ(n.EnabledByThisObject(), 0);
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>{10000});

    ASSERT_EQ(n.SetUsbnicState(true), 0);
    ASSERT_EQ(n.EnabledByThisObject(), 1);
    EXPECT_EQ(n.ForceDisable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    // The switch-off happened, yet the flag stays 1, as after the switch-on.
    EXPECT_EQ(n.EnabledByThisObject(), 1);

    sim.inject(fault_on(0x30, 0xCF, 0xC1));
    // A failed status read makes ForceDisable return 0xE002, and the flag still stays 1.
    EXPECT_EQ(n.ForceDisable(), 0xE002);
    EXPECT_EQ(n.EnabledByThisObject(), 1);
}

TEST_F(UsbnicInterfaceTest, ControllerAddressAsTheHostSideGetsIt) {
    struct Case {
        const char* name;
        std::uint8_t generation;
        bool loopback_ipv6;
        const char* reported;
        const char* ipv6;
        int result;
        const char* address;
    };
    const Case cases[] = {
        {"plain", 0x50, true, "169.254.0.17", "", 0, "169.254.0.17"},
        {"cut at hash", 0x50, true, "169.254.0.17#eth", "", 0, "169.254.0.17"},
        {"not an address", 0x50, true, "169.254.0.17x", "", 0xE002, ""},
        {"empty", 0x50, true, "", "", 0xE002, ""},
        {"ipv6 text", 0x50, true, "fde1:53ba:e9a0:de11::1", "", 0, "fde1:53ba:e9a0:de11::1"},
        {"K17 over IPv6", 0x61, true, "169.254.0.17", "fde1:53ba:e9a0:de11::1", 0,
         "fde1:53ba:e9a0:de11:0000:0000:0000:0001"},
        {"K17 without IPv6 address", 0x61, true, "169.254.0.17", "", 0, "169.254.1.1"},
        {"K17 without IPv6 on the host", 0x61, false, "169.254.0.17", "fde1::1", 0, "169.254.0.17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loopback probe's answer is fixed for each case, so the host's own IPv6 setup does
        // not decide the result.
        quon::redfish::testing::set_ipv6_loopback_for_testing(c.loopback_ipv6);
        change_state([&](ControllerState& s) {
            s.generation = c.generation;
            s.usbnic_address = c.reported;
            s.usbnic_ipv6 = c.ipv6;
            s.usbnic_on = true;
        });
        WYRImplUsbnicInterface& n = make_nic();
        std::uint8_t on = 0;
        // The address is read after a status read, as each case expects.
        ASSERT_EQ(n.ReadUsbnicStatus(on), 0);
        std::string address;
        EXPECT_EQ(n.GetUsbnicAddress(address), c.result);
        EXPECT_EQ(address, c.address);
    }
}

TEST(UsbnicAddressTest, DerivesTheHostIPv4Address) {
    // The expected host address for each controller address, e.g. .1 gives .2, .2 gives .5 and
    // .254 gives .253. Anything that is not a four-part IPv4 address gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"169.254.0.1", "169.254.0.2"},
        {"169.254.0.2", "169.254.0.5"},
        {"169.254.0.254", "169.254.0.253"},
        {"169.254.0.255", "169.254.0.254"},
        {"10.0.0.0", "10.0.0.1"},
        {"169.254.0.253", "169.254.0.254"},
        {"not.an.ip.address", ""},
        {"fde1::1", ""},
        {"1.2.3", ""},
        {"", ""},
    };
    for (const auto& [controller, host] : cases)
        EXPECT_EQ(DeriveHostIPv4Address(controller), host) << controller;
}

TEST(UsbnicAddressTest, EsxiMapsOnlyIPv4BelowTheLastOctet255) {
    // The ESXi mapping is last octet plus one, so .254 gives .255. It refuses .255, IPv6, and text
    // after the address, such as an embedded newline that would add a line to the request file.
    EXPECT_EQ(EsxiMappedHostAddress("169.254.1.1"), "169.254.1.2");
    EXPECT_EQ(EsxiMappedHostAddress("169.254.1.254"), "169.254.1.255");
    EXPECT_EQ(EsxiMappedHostAddress("169.254.1.255"), "");
    EXPECT_EQ(EsxiMappedHostAddress("169.254.1.1\nX=1"), "");
    EXPECT_EQ(EsxiMappedHostAddress("fde1::1"), "");
    EXPECT_TRUE(IsMappableControllerIPv4("128.221.252.1"));
    EXPECT_FALSE(IsMappableControllerIPv4("128.221.252.255"));
}

class UsbnicProbeTest : public UsbnicHost {
  protected:
    // Replaces the program runner: records the argv, returns -1 when lsmod should fail to start,
    // and otherwise returns 0 with the listing as output.
    int run(const std::vector<std::string>& argv, std::string* output) override {
        lsmod_argv = argv;
        if (!lsmod_starts) return -1;
        if (output != nullptr) *output = lsmod_output;
        return 0;
    }
    std::vector<std::string> lsmod_argv;
    std::string lsmod_output;
    bool lsmod_starts = true;
};

TEST_F(UsbnicProbeTest, UsbnetFromLsmodOrTheKernel) {
    struct Case {
        const char* name;
        bool starts;
        const char* listing;
        bool built_in;
        bool loaded;
    };
    // usbnet counts as loaded only as the first field of a line (leading tabs allowed), not as a
    // "used by" entry or as the prefix of a longer name. A sysfs directory for the module counts
    // as built in, whether lsmod runs or not.
    const Case cases[] = {
        {"listed", true, "Module Size Used by\nusbnet 61440 1 cdc_ether\n", false, true},
        {"listed with tabs", true, "cdc_ether 24576 0\n\tusbnet\t61440 1\n", false, true},
        {"only used by", true, "cdc_ether 24576 0 usbnet\n", false, false},
        {"longer name", true, "usbnet_extra 1 0\n", false, false},
        {"none", true, "Module Size Used by\n", false, false},
        {"built in", true, "Module Size Used by\n", true, true},
        {"no lsmod", false, "", false, false},
        {"no lsmod, built in", false, "", true, true},
    };
    const fs::path sysDir = work_dir() / "sys-module-usbnet";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sysDir);
        if (c.built_in) fs::create_directories(sysDir);
        quon::redfish::testing::set_usbnet_sysfs_dir_for_testing(sysDir.string());
        lsmod_starts = c.starts;
        lsmod_output = c.listing;
        EXPECT_EQ(IsUsbnetModuleLoaded(), c.loaded);
        // lsmod is run by absolute path and with no arguments, in every case including the ones
        // where it fails to start.
        ASSERT_FALSE(lsmod_argv.empty());
        EXPECT_EQ(fs::path(lsmod_argv[0]).filename(), "lsmod");
        EXPECT_TRUE(fs::path(lsmod_argv[0]).is_absolute());
        EXPECT_EQ(lsmod_argv.size(), 1u);
    }
}

TEST_F(UsbnicProbeTest, EsxiFromTheSystemNameReadOnce) {
    // The system name is matched without regard to case. An ESXi host names the interface vmk1,
    // and the "Linux" host below gets a different name.
    for (const char* name : {"VMkernel", "vmKERNEL"}) {
        set_system_name(name);
        EXPECT_TRUE(IsESXiHost()) << name;
        EXPECT_EQ(GetUsbnicInterfaceName(), "vmk1");
    }
    set_system_name("Linux");
    EXPECT_FALSE(IsESXiHost());
    EXPECT_EQ(GetUsbnicInterfaceName(), "olvex");
    // Later probes answer from the flag.
    quon::base::testing::set_uname_for_testing([](struct utsname& out) {
        std::memset(&out, 0, sizeof out);
        std::strcpy(out.sysname, "VMkernel");
        return 0;
    });
    // The answer is cached: changing uname alone leaves the result as it was until the flag is
    // reset.
    EXPECT_FALSE(IsESXiHost());
    // A failing uname is no ESXi.
    quon::redfish::testing::reset_esxi_flag_for_testing();
    quon::base::testing::set_uname_for_testing([](struct utsname&) { return -1; });
    EXPECT_FALSE(IsESXiHost());
}

// The flush makes a failed write show in the stream state, which becomes the return value.
bool write_sysctl(const std::string& path, const char* value) {
    std::ofstream out(path);
    out << value;
    out.flush();
    return static_cast<bool>(out);
}

// The probe against the kernel in fresh network namespaces, with ip as the
// oracle: the loopback with IPv6 on and up holds ::1, switched off through
// sysctl or left down it holds none. The host's own namespace is not touched.
TEST(UsbnicLoopbackTest, ProbesIPv6OnTheLoopback) {
    // Separate exit codes let the parent tell a missing namespace or missing IPv6 from a failed
    // check, so it skips instead of failing.
    constexpr int kNoNamespace = 77;
    constexpr int kNoIPv6 = 78;
    struct Case {
        const char* name;
        const char* disable_ipv6;  // written to net.ipv6.conf.{all,default,lo}
        bool up;                   // the loopback brought up
        bool holds;                // what the oracle must show
    };
    const Case cases[] = {
        {"IPv6 on, loopback up", "0", true, true},
        {"IPv6 switched off", "1", true, false},
        {"loopback down", "0", false, false},
    };
    for (const Case& c : cases) {
        const quon::testing::ChildReport child = quon::testing::run_in_child([&](int report) {
            // unshare runs in the child, so only the child enters the new network namespace and
            // the test process keeps the host's.
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
            for (const char* conf : {"all", "default", "lo"}) {
                if (!write_sysctl(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6",
                                  c.disable_ipv6))
                    ::_exit(kNoIPv6);
            }
            // A new namespace's loopback starts down, so the "loopback down" case simply does not
            // bring it up.
            if (c.up) quon::testing::program_output({"/usr/sbin/ip", "link", "set", "lo", "up"});
            const std::string shown = quon::testing::program_output(
                {"/usr/sbin/ip", "-6", "-o", "addr", "show", "dev", "lo"});
            // Clearing the fixed answer makes IsLoopbackIPv6Available probe the kernel.
            quon::redfish::testing::set_ipv6_loopback_for_testing(std::nullopt);
            const bool probed = IsLoopbackIPv6Available();
            // The report is one digit for ip's view (whether " ::1/128" appears), one digit for
            // the probe, a newline, then ip's output, e.g. "11\n..." when both see ::1. The parent
            // reads seen[0] and seen[1], and prints from seen.substr(3).
            const std::string line =
                std::string(shown.find(" ::1/128") != std::string::npos ? "1" : "0") +
                (probed ? "1" : "0") + "\n" + shown;
            quon::testing::write_report(report, line);
        });
        ASSERT_TRUE(child.ran) << c.name;
        const int status = child.status;
        const std::string& seen = child.text;
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (WEXITSTATUS(status) == kNoNamespace)
            GTEST_SKIP() << "no private network namespace here (needs CAP_SYS_ADMIN)";
        if (WEXITSTATUS(status) == kNoIPv6) GTEST_SKIP() << "this kernel has no IPv6";
        ASSERT_EQ(WEXITSTATUS(status), 0) << c.name;
        ASSERT_GE(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[0] == '1', c.holds) << c.name << ": ip shows\n" << seen.substr(3);
        EXPECT_EQ(seen[1], seen[0]) << c.name << ": the probe disagrees with ip\n"
                                    << seen.substr(3);
    }
    // A fixed answer wins over the probe.
    quon::redfish::testing::set_ipv6_loopback_for_testing(false);
    EXPECT_FALSE(IsLoopbackIPv6Available());
    // Cleared again so later tests probe the kernel.
    quon::redfish::testing::set_ipv6_loopback_for_testing(std::nullopt);
}

// A switch-on that cannot be recorded (its folder is gone, as for a program
// linking the library on a host without the runner's folders) still serves:
// the failure is logged and this object switches it off as usual. Below K17
// and from K17 on.
TEST_F(UsbnicInterfaceTest, ASwitchOnThatCannotBeRecordedStillServesAndIsSwitchedOff) {
    // Points the record file into a directory that does not exist.
    quon::redfish::testing::set_usbnic_record_file_for_testing(
        (work_dir() / "missing" / ".usbnic").string());
    for (const std::uint8_t generation : {0x50, 0x61}) {
        SCOPED_TRACE(generation);
        change_state([&](ControllerState& s) {
            s.generation = generation;
            s.usbnic_on = false;
        });
        WYRImplUsbnicInterface& n = make_nic();
        // mark captures the trace output from here on; the log must mention the folder that cannot
        // be opened.
        const TraceMark mark;
        EXPECT_EQ(n.SetUsbnicState(true), 0);
        EXPECT_TRUE(sim.state().usbnic_on);
        EXPECT_EQ(n.EnabledByThisObject(), 1);
        EXPECT_NE(mark.text().find("its folder cannot be opened"), std::string::npos)
            << mark.text();
        EXPECT_EQ(n.Disable(), 0);
        EXPECT_FALSE(sim.state().usbnic_on);
        EXPECT_EQ(n.EnabledByThisObject(), 0);
    }
}

// A switch-on by the object is recorded and its switch-off clears the record;
// the forced forms, which leave the flag as it was, leave the record too.
TEST_F(UsbnicInterfaceTest, SwitchesAreRecordedForcedOnesLeaveTheRecord) {
    using quon::redfish::UsbnicRecordOwner;
    WYRImplUsbnicInterface& n = make_nic();
    ASSERT_EQ(n.SetUsbnicState(true), 0);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
    // ForceDisable switches the USB-NIC off but leaves the record owned by this process; only
    // Disable removes it.
    ASSERT_EQ(n.ForceDisable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
    ASSERT_EQ(n.Disable(), 0);
    EXPECT_FALSE(fs::exists(usbnic_record()));

    // The operator's USB-NIC, cycled by force: no record of it appears.
    change_state([](ControllerState& s) { s.usbnic_on = true; });
    // The simulated kernel reports a link on switch-on, so ForceEnable can succeed here.
    link_appears_on_switch_on = true;
    WYRImplUsbnicInterface& m = make_nic();
    ASSERT_EQ(m.ForceDisable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    std::string address, name;
    ASSERT_EQ(m.ForceEnable(&address, nullptr, &name), 0);
    EXPECT_TRUE(sim.state().usbnic_on);
    // Neither forced call sets the flag or writes a record for a USB-NIC this object did not
    // switch on.
    EXPECT_EQ(m.EnabledByThisObject(), 0);
    EXPECT_FALSE(fs::exists(usbnic_record()));
}

}  // namespace
}  // namespace quon::redfish_test
