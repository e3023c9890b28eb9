// The runner's USB-NIC entry points over the simulated controller: the state
// read, the switch-on through the Linux flow, and the switch-off only of a
// USB-NIC that this process switched on (or took over from a run that ended
// without switching it off), also after a permission query ran in between;
// the record of the switch-on; and IPMI requests once the run is told to stop.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "callwrapper_test_support.h"
#include "platform/wait_clock.h"
#include "quon/library_side.h"
#include "redfish/usbnic_record.h"
#include "support/child_process.h"
#include "support/fork_flushed.h"

namespace quon::redfish_test {
namespace {

using quon::redfish::UsbnicRecordOwner;
using Clock = std::chrono::steady_clock;

// The simulated controller behind a device that waits as the kernel driver
// does: with no answer queued, a wait lasts its whole time-out, and until a
// stop is requested the stop's arrival ends it early as activity that is not
// on the device. Each request that goes out writes one 'S' to `trail`; each
// wait's time-out is noted in `waits_ms`.
class KernelLikeDevice : public quon::platform::IpmiDevice {
  public:
    explicit KernelLikeDevice(quon::platform::IpmiDevice& inner, int trail = -1)
        : inner_(inner), trail_(trail) {}
    int Open(const char* path) override { return inner_.Open(path); }
    void Close(int fd) override { inner_.Close(fd); }
    int Send(int fd, ipmi_req& request) override {
        if (trail_ >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(trail_, "S", 1);
        }
        return inner_.Send(fd, request);
    }
    int Wait(int fd, const timespec& timeout, bool& readable) override {
        waits_ms.push_back(static_cast<std::uint64_t>(timeout.tv_sec) * 1000 +
                           static_cast<std::uint64_t>(timeout.tv_nsec) / 1000000);
        const int answered = inner_.Wait(fd, timeout, readable);
        if (answered != 0) return answered;
        pollfd stop{quon::platform::stop_descriptor(), POLLIN, 0};
        const bool watch = !quon::platform::stop_requested() && stop.fd >= 0;
        readable = false;
        return ::ppoll(&stop, watch ? 1 : 0, &timeout, nullptr);
    }
    int Receive(int fd, ipmi_recv& received) override { return inner_.Receive(fd, received); }

    std::vector<std::uint64_t> waits_ms;

  private:
    quon::platform::IpmiDevice& inner_;
    int trail_;
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class EntryPointsTest : public CallHost {
  protected:
    void set_usbnic_on(bool on) {
        auto state = sim.state();
        state.usbnic_on = on;
        sim.set_state(state);
    }

    // USB-NIC requests (30 CF) fail with completion code CB until cleared.
    void device_fault_on_status_read() { sim.inject(refused(0xCB, 0x30, 0xCF)); }

    // Lives until the sessions that use it are ended, after TearDown.
    KernelLikeDevice kernel{device};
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
    // The query found the USB-NIC on and left it so, the record too; its
    // library stop dropped the process-wide IPMI helper.
    EXPECT_TRUE(sim.state().usbnic_on);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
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

// A stop that ends the host side's set-up after the switch-on: the failed
// enable still switches the USB-NIC off again, as it undoes its own work.
TEST_F(EntryPointsTest, AStopDuringTheHostSideStillSwitchesTheUsbnicOffAgain) {
    quon::redfish::testing::set_usbnic_linux_flow_for_testing(
        [](WYRImplUsbnicInterface& nic, std::uint8_t& enabled) {
            std::uint8_t state = 0;
            const int ret = nic.EnableWithRetryStatus(state);
            enabled = state;
            if (ret != 0) return ret;
            // The host side's wait for the link ends with the run.
            quon::platform::request_stop();
            return 0xE003;
        });
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0xE003);
    EXPECT_EQ(k17_switches(1), 1);
    EXPECT_EQ(k17_switches(0), 1) << "the switch-off went out after the stop";
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_FALSE(fs::exists(usbnic_record()));
}

// Below K17 the switch-on is several requests; one that fails after the mode
// request leaves a USB-NIC that may be on. The failed enable switches it off
// again; when that switch-off fails too, the record keeps it this run's, and
// the run's end (or the next run) switches it off.
TEST_F(EntryPointsTest, AnEnableFailingAfterTheModeChangeLeavesTheUsbnicOff) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char* name;
        Bytes data;  // the sub-command refused
        int count;   // how often
        bool recorded_after_enable;
    };
    const Case cases[] = {
        {"controller address refused once", {0x00, 0x00, 0x10, 0x00, 0x10}, 1, false},
        {"subnet refused once", {0x00, 0x00, 0x04, 0x00, 0x24}, 1, false},
        {"host address refused at the switch-on and the switch-off after it",
         {0x00, 0x00, 0x10, 0x00, 0x14},
         2,
         true},
    };
    set_generation(0x50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        quon::redfish::testing::reset_usbnic_entry_points_for_testing();
        set_usbnic_on(false);
        EXPECT_EQ(usbnic_get_status(), 0);
        sim.inject(on_data(refused(0xCC, 0x30, 0xCF, c.count), c.data));
        EXPECT_NE(usbnic_enable(), 0);
        EXPECT_FALSE(sim.state().usbnic_on);
        EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), c.recorded_after_enable
                                                              ? UsbnicRecordOwner::kThisProcess
                                                              : UsbnicRecordOwner::kNone);
        // The run's end: a switch-off only of what is left to undo.
        sim.clear_requests();
        EXPECT_EQ(usbnic_disable(), 0);
        EXPECT_EQ(sim.requests().empty(), !c.recorded_after_enable);
        EXPECT_FALSE(sim.state().usbnic_on);
        EXPECT_FALSE(fs::exists(usbnic_record()));
        sim.clear_faults();
    }
}

TEST_F(EntryPointsTest, TheObjectIsFreedAtProcessExitWithoutTouchingTheController) {
    // The child's requests reach the parent through a pipe that stays open
    // until the child is gone, exit handlers and static objects included.
    const quon::testing::ChildReport child = quon::testing::run_in_child([&](int trail) {
        // Never freed: it must outlive everything the exit tears down.
        auto* counting = new KernelLikeDevice(device, trail);
        quon::testing::set_ipmi_device_for_testing(counting);
        // The object and the helper stay alive into the exit handlers.
        const bool ok =
            usbnic_get_status() == 0 && usbnic_enable() == 0 && ::write(trail, "|", 1) == 1;
        std::exit(ok ? 0 : 3);
    });
    ASSERT_TRUE(child.ran);
    const int status = child.status;
    const std::string& seen = child.text;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto mark = seen.find('|');
    ASSERT_NE(mark, std::string::npos) << seen;
    EXPECT_GT(mark, 0u) << "the switch-on went out through the counting device";
    EXPECT_EQ(seen.substr(mark), "|") << "IPMI requests at exit: " << seen.size() - mark - 1;
}

TEST_F(EntryPointsTest, ASwitchOnIsRecordedUntilItIsSwitchedOffAgain) {
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
    EXPECT_EQ(usbnic_take_over_abandoned(), 0) << "it is this run's own";
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_FALSE(fs::exists(usbnic_record()));
}

TEST_F(EntryPointsTest, AUsbnicLeftOnByAnEndedRunIsSwitchedOffAtTheEnd) {
    set_usbnic_on(true);
    write_text(usbnic_record(), ended_process_record());
    EXPECT_EQ(usbnic_get_status(), 1);
    EXPECT_EQ(usbnic_take_over_abandoned(), 1);
    EXPECT_EQ(quon::redfish::ReadUsbnicRecordOwner(), UsbnicRecordOwner::kThisProcess);
    EXPECT_EQ(k17_switches(1), 0) << "it was on already";
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_FALSE(fs::exists(usbnic_record()));
}

TEST_F(EntryPointsTest, AUsbnicThatNoEndedRunLeftOnIsNotTakenOver) {
    // A process that still runs.
    const pid_t live = ::quon::testing::fork_flushed();
    if (live == 0) {
        for (;;) ::pause();
    }
    const std::string stat = read_text("/proc/" + std::to_string(live) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field, start;
    for (int f = 3; f <= 21; ++f) fields >> field;
    fields >> start;
    struct Case {
        const char* name;
        std::optional<std::string> record;
    };
    const Case cases[] = {
        {"no record", std::nullopt},
        {"a live process's", std::to_string(live) + " " + start + "\n"},
        {"not a record", "on\n"},
    };
    set_usbnic_on(true);
    for (const Case& c : cases) {
        fs::remove(usbnic_record());
        if (c.record) write_text(usbnic_record(), *c.record);
        EXPECT_EQ(usbnic_get_status(), 1) << c.name;
        EXPECT_EQ(usbnic_take_over_abandoned(), 0) << c.name;
        sim.clear_requests();
        EXPECT_EQ(usbnic_disable(), 0) << c.name;
        EXPECT_TRUE(sim.requests().empty()) << c.name;
        EXPECT_TRUE(sim.state().usbnic_on) << c.name;
        EXPECT_EQ(fs::exists(usbnic_record()), c.record.has_value()) << c.name;
        if (c.record) {
            EXPECT_EQ(read_text(usbnic_record()), *c.record) << c.name;
        }
    }
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}

TEST_F(EntryPointsTest, AUsbnicFoundOffDropsTheRecordOfAnEndedRun) {
    write_text(usbnic_record(), ended_process_record());
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_FALSE(fs::exists(usbnic_record()));
    // Switched on by the operator later, it is not this run's to undo.
    set_usbnic_on(true);
    EXPECT_EQ(usbnic_take_over_abandoned(), 0);
    sim.clear_requests();
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_TRUE(sim.requests().empty());
}

TEST_F(EntryPointsTest, AfterAStopAnIpmiRequestWaitsOnlyBriefly) {
    quon::testing::set_ipmi_device_for_testing(&kernel);
    struct Case {
        const char* name;
        bool silent;       // the controller no longer answers
        bool stop_during;  // the stop comes while the request waits
    };
    for (const Case c : {Case{"stopped, then silent", true, false},
                         Case{"silent, stopped while waiting", true, true},
                         Case{"stopped, answering", false, false}}) {
        quon::testing::reset_wait_clock_for_testing();
        sim.clear_faults();
        set_usbnic_on(false);
        ASSERT_EQ(usbnic_get_status(), 0) << c.name;
        ASSERT_EQ(usbnic_enable(), 0) << c.name;
        ASSERT_TRUE(sim.state().usbnic_on) << c.name;
        if (c.silent) sim.inject(unanswered(0x30, 0xCF));
        std::thread stopper;
        if (c.stop_during) {
            stopper = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                quon::platform::request_stop();
            });
        } else {
            quon::platform::request_stop();
        }
        const auto started = Clock::now();
        const std::int32_t result = usbnic_disable();
        const double took = seconds_since(started);
        if (stopper.joinable()) stopper.join();
        // Without the stop a silent controller holds one request 5 x 20 s;
        // the rest of the room is for a loaded machine.
        EXPECT_LT(took, 50.0) << c.name;
        if (c.silent) {
            EXPECT_GT(took, 1.0) << c.name << ": an answer still has its time";
            EXPECT_EQ(result, 0xE002) << c.name;
            EXPECT_TRUE(sim.state().usbnic_on) << c.name;
        } else {
            // A controller that answers still switches the USB-NIC off, and
            // the pause after the switch-off is skipped.
            EXPECT_EQ(result, 0) << c.name;
            EXPECT_FALSE(sim.state().usbnic_on) << c.name;
            EXPECT_EQ(count_sleeps(10000), 0) << c.name;
        }
        sim.clear_faults();
        quon::redfish::testing::reset_usbnic_entry_points_for_testing();
    }
}

// Once the run is told to stop, no request to the controller starts: the
// state read and a switch-on send nothing, while the switch-off that undoes
// this process's own switch-on still goes out.
TEST_F(EntryPointsTest, AfterAStopOnlyTheUndoOfThisProcesssSwitchOnGoesOut) {
    EXPECT_EQ(usbnic_get_status(), 0);
    EXPECT_EQ(usbnic_enable(), 0);
    ASSERT_TRUE(sim.state().usbnic_on);
    quon::platform::request_stop();
    sim.clear_requests();
    EXPECT_EQ(usbnic_get_status(), 2);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_EQ(usbnic_disable(), 0);
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_EQ(k17_switches(0), 1);
    EXPECT_FALSE(fs::exists(usbnic_record()));

    sim.clear_requests();
    EXPECT_NE(usbnic_enable(), 0);
    EXPECT_TRUE(sim.requests().empty());
    EXPECT_FALSE(sim.state().usbnic_on);
    EXPECT_FALSE(fs::exists(usbnic_record()));
}

// The requests that still go out after a stop, those undoing what the run
// did, share a short allowance: a chain of them to a silent controller (the
// token's five rounds here) cannot add up to a long wait.
TEST_F(EntryPointsTest, SilentRequestsAfterAStopShareAShortAllowance) {
    quon::testing::set_ipmi_device_for_testing(&kernel);
    auto helper = WYRUsbnicIPMIHelper::Instance();
    ASSERT_NE(helper, nullptr);
    sim.inject(unanswered(0x30, 0xD6));
    quon::platform::request_stop();
    const quon::platform::UndoAfterStop undo;
    kernel.waits_ms.clear();
    const auto started = Clock::now();
    EXPECT_EQ(helper->GetOAuthToken(), "");
    const double took = seconds_since(started);
    // 1.5 s for the first, what is left of 3 s for the second, then a quarter
    // of a second each: 3.75 s at most, where 1.5 s for all five would take
    // 7.5 s. Counted by what each wait was given, which a loaded machine does
    // not change.
    EXPECT_GT(took, 3.0);
    ASSERT_EQ(kernel.waits_ms.size(), 5u);
    EXPECT_EQ(kernel.waits_ms[0], 1500u);
    EXPECT_LE(kernel.waits_ms[1], 1500u);
    EXPECT_EQ(std::vector<std::uint64_t>(kernel.waits_ms.begin() + 2, kernel.waits_ms.end()),
              std::vector<std::uint64_t>(3, 250));
    int requests = 0;
    for (const auto& r : sim.requests()) requests += r.netfn == 0x30 && r.cmd == 0xD6;
    EXPECT_EQ(requests, 5) << "one unanswered request a round";
}

}  // namespace
}  // namespace quon::redfish_test
