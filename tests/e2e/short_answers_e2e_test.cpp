// Answers of the controller cut short, run by the unchanged K17 package in the
// sandbox: ipmi-sim ends the answers of one request after their completion
// code (00), or one byte before their fields end. Such an answer is a failed
// request: a USB-NIC status read that fails after the switch-on leaves the
// switch-on this run's own, undone before the run ends, as is a switch-on
// made after a first status read that failed; a lockdown query that
// fails is logged and taken as not locked, as for a controller that does not
// answer.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "k17_package_runs.h"

namespace quon::e2e {
namespace {

// The K17 mode request (30 CF 00 02) switching the USB-NIC on and off.
const std::string kSwitchOn = "30 cf 00 02 18 00 00 00 18 00 01 01";
const std::string kSwitchOff = "30 cf 00 02 18 00 00 00 18 00 01 00";
// The K17 status request.
const std::string kStatus = "30 cf 01 02 1e 00 00 00 01";

class ShortAnswersE2E : public K17PackageRuns {
  protected:
    std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
};

// The K16 status request, and the mode request switching the USB-NIC on and off.
const std::string kStatusK16 = "30 cf 01 00 04 00 00 00 00";
const std::string kSwitchOnK16 = "30 cf 00 00 04 00 00 00 2a 00 00 15";
const std::string kSwitchOffK16 = "30 cf 00 00 04 00 00 00 2a 00 00 00";

struct StatusCut {
    const char* name;
    const char* fault;
    // The run switches the USB-NIC on: the cut answers begin after the
    // switch-on went out, or hit the run's first status read alone, after
    // which the switch-on's own read finds the USB-NIC off. Later runs are
    // left out.
    bool switched_on;
    bool k16 = false;  // a K16 server, whose runs end as that server's do
    friend void PrintTo(const StatusCut& c, std::ostream* os) { *os << c.name; }
};

class ShortStatusE2E : public ShortAnswersE2E, public testing::WithParamInterface<StatusCut> {};

// The controller answers the USB-NIC status request with its completion code
// alone (or one byte short), or not at all, from the first request on, on the
// first alone, or only once the switch-on was sent: the run never takes the
// USB-NIC found off for off after its own switch-on, and a switch-on it made
// after a first read it could not use is its own; silent and verdict-only runs
// alike end with it off and no record left, and the update goes on without
// the permission query.
TEST_P(ShortStatusE2E, UsbnicFoundOffIsOffAfterTheRun) {
    const StatusCut& c = GetParam();
    build_package("BIOS");
    std::vector<std::string> options = {"--usbnic", "off", "--fault", c.fault};
    if (c.k16) options.insert(options.end(), {"--generation", "50"});
    start(options, {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    ASSERT_FALSE(usbnic_link_up());
    const std::string& status = c.k16 ? kStatusK16 : kStatus;
    const std::string& on = c.k16 ? kSwitchOnK16 : kSwitchOn;
    const std::string& off = c.k16 ? kSwitchOffK16 : kSwitchOff;

    struct Run {
        const char* option;
        int exit_code;
    };
    for (const Run run : {Run{"-q", 2}, Run{"-c", 0}}) {
        SCOPED_TRACE(run.option);
        if (c.switched_on && run.exit_code == 0) break;
        const std::size_t before = box_->recorded("ipmi").size();
        Result r = box_->run(sped_up({"/mnt/" + kPackageFile, run.option}, 10));
        EXPECT_FALSE(r.timed_out);
        if (!c.k16) {
            EXPECT_EQ(r.exit_code, run.exit_code) << r.out << r.err;
        }
        std::string ipmi;
        const auto lines = box_->recorded("ipmi");
        for (std::size_t i = before; i < lines.size(); ++i) ipmi += lines[i] + "\n";
        EXPECT_TRUE(has(ipmi, status)) << ipmi;
        if (c.switched_on) {
            // Switched on, found unreadable, switched off again.
            EXPECT_EQ(count(ipmi, on), count(ipmi, off)) << ipmi;
            EXPECT_GE(count(ipmi, on), 1u) << ipmi;
        }
        EXPECT_FALSE(usbnic_link_up());
        EXPECT_FALSE(fs::exists(box_->host_path(kUsbnicRecord)));
        EXPECT_FALSE(fs::exists(box_->host_path(kLock)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, ShortStatusE2E,
    testing::Values(StatusCut{"CompletionCodeAloneEveryTime", "cut=1:30:cf:0102@-1", false},
                    StatusCut{"OneByteShortEveryTime", "cut=35:30:cf:0102@-1", false},
                    StatusCut{"CompletionCodeAloneAfterTheSwitchOn", "cut=1:30:cf:0102@-1+3", true},
                    StatusCut{"CompletionCodeAloneOnTheFirstRead", "cut=1:30:cf:0102@1", true},
                    StatusCut{"OneByteShortOnTheFirstRead", "cut=35:30:cf:0102@1", true},
                    StatusCut{"NoAnswerToTheFirstRead", "noanswer:30:cf:0102@1", true},
                    StatusCut{"K16CompletionCodeAloneOnTheFirstRead", "cut=1:30:cf:0100@1", true,
                              true},
                    StatusCut{"K16NoAnswerToTheFirstRead", "noanswer:30:cf:0100@1", true, true}),
    [](const testing::TestParamInfo<StatusCut>& info) { return std::string(info.param.name); });

class ShortLockdownE2E : public ShortAnswersE2E, public testing::WithParamInterface<const char*> {};

// The lockdown query of a locked controller answered with its completion code
// alone, or one byte short of its flag: a failed query, logged as such, and
// lockdown taken as not enabled, as the query's rule for a failed query says.
TEST_P(ShortLockdownE2E, LockdownAnswerWithoutItsFlagIsAFailedQuery) {
    build_package("BIOS");
    start({"--usbnic", "on", "--locked", "1", "--fault", GetParam()},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    // This run waits out the controller's readiness budget (it logs the
    // controller as not ready): sped up as the runs of a controller never ready.
    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 100));
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(has(r.out, "lockdown mode enabled")) << r.out;
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    const std::string support = runner.support_log.value_or("");
    EXPECT_TRUE(has(support, "Lockdown status query failed; lockdown mode taken as not enabled"))
        << support;
    EXPECT_TRUE(has(recorded_text(*box_, "ipmi"), "30 d0 01 29 08 00 00 00"));
}

INSTANTIATE_TEST_SUITE_P(Cuts, ShortLockdownE2E,
                         testing::Values("cut=1:30:d0:0129@-1", "cut=8:30:d0:0129@-1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "CompletionCodeAlone"
                                                                : "OneByteShort");
                         });

// The same controller answering in full refuses the update as locked: the
// runs above went on because the query failed, not because it said so.
TEST_F(ShortAnswersE2E, LockdownAnswerInFullRefusesTheUpdate) {
    build_package("BIOS");
    start({"--usbnic", "on", "--locked", "1"},
          {.fixtures = "all_allowed", .script = "olvex_ready.json"});
    Result r = box_->run(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    RunnerLogs runner = read_runner_logs(box_->collect(), kPackageName);
    EXPECT_FALSE(has(runner.support_log.value_or(""), "Lockdown status query failed"));
}

}  // namespace
}  // namespace quon::e2e
