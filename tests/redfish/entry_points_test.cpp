// The runner's USB-NIC entry points over the simulated controller: the state
// read, the switch-on through the Linux flow, and the switch-off only of a
// USB-NIC that this process switched on, also after a permission query ran
// in between.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "callwrapper_test_support.h"
#include "quon/library_side.h"

namespace quon::redfish_test {
namespace {

class EntryPointsTest : public CallHost {
  protected:
    void set_usbnic_on(bool on) {
        auto state = sim.state();
        state.usbnic_on = on;
        sim.set_state(state);
    }

    // USB-NIC requests (30 CF) fail with completion code CB until cleared.
    void device_fault_on_status_read() { sim.inject(refused(0xCB, 0x30, 0xCF)); }
};

TEST_F(EntryPointsTest, WithoutAnIpmiDeviceNothingCanBeDone) {
    MissingIpmiDevice missing;
    quon::testing::set_ipmi_device_for_testing(&missing);
    EXPECT_EQ(usbnic_get_status(), 2);
    EXPECT_EQ(usbnic_enable(), 0xE000);
    EXPECT_EQ(usbnic_disable(), 0xE000);
    EXPECT_EQ(flow_runs, 0);
    quon::testing::set_ipmi_device_for_testing(&device);
    // The next call tries again and finds the controller.
    EXPECT_EQ(usbnic_get_status(), 0);
}

TEST_F(EntryPointsTest, AUsbnicThatWasOnIsLeftOn) {
    set_usbnic_on(true);
    EXPECT_EQ(usbnic_get_status(), 1);
    sim.clear_requests();
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(sim.state().usbnic_on);
    EXPECT_TRUE(recorded_sleeps().empty());
}

TEST_F(EntryPointsTest, ASwitchOnOfThisProcessIsUndoneAtTheEnd) {
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0);
    EXPECT_EQ(flow_runs, 1);
    EXPECT_TRUE(sim.state().usbnic_on);
    EXPECT_EQ(usbnic_get_status(), 1);
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_EQ(count_sleeps(10000), 1);
    // A second disable has nothing left to undo.
    sim.clear_requests();
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(EntryPointsTest, ThePermissionQueryInBetweenLeavesTheSwitchOffToTheEntryPoints) {
    start_controller("127.0.0.1",
                     {{kPMAttributesPath, R"({"Attributes": {"IDModule.1.BrandStatus": 1, )"
                                          R"("IDModule.1.AllowUpdate": "Enabled", )"
                                          R"("IDModule.1.AllowBIOSUpdate": "Enabled", )"
                                          R"("IDModule.1.AllowOLVEXUpdate": "Enabled"}})"}});
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0);
    EXPECT_EQ(GetRedfishPMDetails(), 63);
    // The query found the USB-NIC on and left it so; its library stop dropped
    // the process-wide IPMI helper.
    EXPECT_TRUE(sim.state().usbnic_on);
    EXPECT_EQ(k17_switches(0), 0);
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(k17_switches(0), 1);
}

TEST_F(EntryPointsTest, AnEnableAfterAnUnknownStateThatFindsTheUsbnicOnLeavesItOn) {
    set_usbnic_on(true);
    EXPECT_EQ(usbnic_get_status(), 1);
    device_fault_on_status_read();
    EXPECT_EQ(usbnic_get_status(), 2);
    sim.clear_faults();
    EXPECT_EQ(usbnic_enable(), 0);
    EXPECT_EQ(k17_switches(1), 0);
    sim.clear_requests();
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_TRUE(sim.state().usbnic_on);
}

TEST_F(EntryPointsTest, AFailedHostSideSwitchesTheUsbnicOffAgain) {
    fail_host_side = true;
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0xE003);
    EXPECT_EQ(k17_switches(1), 1);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_FALSE(sim.state().usbnic_on);
    // Nothing is left for the end of the run to undo.
    sim.clear_requests();
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(EntryPointsTest, TheObjectIsFreedAtProcessExitWithoutTouchingTheController) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The object and the helper stay alive into the exit handlers.
        const bool ok = usbnic_get_status() == 0 && usbnic_enable() == 0;
        sim.clear_requests();
        std::exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quon::redfish_test
