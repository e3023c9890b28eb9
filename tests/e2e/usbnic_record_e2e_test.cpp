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
    kill_run_with_the_usbnic_on(killed);
    run_after_the_killed_one();
}

}  // namespace
}  // namespace quon::e2e
