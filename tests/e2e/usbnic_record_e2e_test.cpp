// A K17 run killed outright (SIGKILL, as the OOM killer would) right after its
// USB-NIC switch-on reached the controller: the switch-on is recorded before
// it is sent, so the record names the killed run, and the next run finds the
// USB-NIC on with that record, takes the switch-on over and switches the
// USB-NIC off at its end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "k17_package_runs.h"

namespace quon::e2e {
namespace {

// The K17 switch-on (mode 1) as ipmi-sim records it, and the port request
// that follows it in the check after the switch-on (the first port request
// of a run).
const std::string kSwitchOnK17 = "30 cf 00 02 18 00 00 00 18 00 01 01";
const std::string kPortRequest = "2e 02 1d 3a 0f 00 0c";
// That port request goes unanswered once: the run waits for it, its
// USB-NIC switched on, for as long as the test needs to kill it there.
const std::string kHoldAfterTheSwitchOn = "noanswer:2e:02:1d3a0f000c@1";

class KilledAfterTheSwitchOn : public K17PackageRuns {};

TEST_F(KilledAfterTheSwitchOn, LeavesItsRecordAndTheNextRunSwitchesTheUsbnicOff) {
    build_package("BIOS");
    start({"--usbnic", "off", "--fault", kHoldAfterTheSwitchOn},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_FALSE(usbnic_link_up());

    Process killed = box_->start({"/mnt/" + kPackageFile, "-q"});
    const fs::path requests = io_ / "record" / "ipmi.log";
    ASSERT_TRUE(wait_until([&] { return has(read_file(requests).value_or(""), kPortRequest); },
                           std::chrono::seconds(150)))
        << "the run never reached the check after its switch-on";
    const std::string sent = read_file(requests).value_or("");
    ASSERT_LT(sent.find(kSwitchOnK17), sent.find(kPortRequest)) << sent;
    const std::string pid = runner_pid();
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(box_->run({"kill", "-KILL", pid}).exit_code, 0);
    EXPECT_NE(killed.finish().exit_code, 0);
    EXPECT_TRUE(usbnic_link_up()) << "nothing switched it off";
    const std::string record = read_file(box_->host_path(kUsbnicRecord)).value_or("");
    EXPECT_EQ(record.substr(0, record.find(' ')), pid) << "the switch-on went unrecorded";

    Result next = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(next.timed_out);
    EXPECT_EQ(next.exit_code, 2) << next.out << next.err;
    const std::string support =
        read_runner_logs(box_->collect(), kPackageName).support_log.value_or("");
    EXPECT_TRUE(
        has(support, "USBNIC left enabled by an ended run; will restore to disabled after QAF."))
        << support;
    EXPECT_FALSE(usbnic_link_up()) << "the USB-NIC stayed on after the next run";
    EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
}

}  // namespace
}  // namespace quon::e2e
