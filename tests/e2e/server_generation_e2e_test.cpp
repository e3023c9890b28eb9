// The server's generation as a whole K17 run learns it, in the sandbox: the
// sample package, whose installer configuration asks the framework to roll
// back on K17 servers, against a controller that answers the generation
// queries up to the host-update permission check's and then leaves the
// payload's query unanswered. That query counts as earlier than K17 and the
// run goes on; it is no answer, so the generation the run has learnt stays
// the one the controller told.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "k17_package_runs.h"

namespace quon::e2e {
namespace {

using std::chrono::seconds;

const char kRollbackUndone[] =
    "The framework rollback was not completed: the run was ended by a signal.";
const char kK17RuleAsks[] =
    "UpdRollBack through framework: K17 Redfish UpdRollBack is supported, framework need to do "
    "rollback.";

class ServerGenerationE2E : public K17PackageRuns {
  protected:
    // The sample package with a rollback program that marks its run, and an
    // installer configuration that asks for the framework's rollback on K17.
    void build_rolling_back_package() {
        build_package("BIOS");
        const fs::path dir = work_ / "package";
        std::string config = read_file(dir / "PIEConfig.xml").value();
        const std::string off = "<RedfishRollbackRequired>0</RedfishRollbackRequired>";
        const auto at = config.find(off);
        ASSERT_NE(at, std::string::npos);
        config.replace(at, off.size(), "<RedfishRollbackRequired>1</RedfishRollbackRequired>");
        write_file(dir / "PIEConfig.xml", config);
        fs::create_directories(dir / "updaterollback");
        write_file(dir / "updaterollback" / "UpdRollBack",
                   "#!/bin/sh\ntouch /mnt/record/rollback-ran\n");
        fs::permissions(dir / "updaterollback" / "UpdRollBack", fs::perms::owner_all);
        make_package(dir, io_ / kPackageFile, {.runner = QUON_RUNNER_EXE});
    }

    int generation_queries() {
        int count = 0;
        for (const auto& line : box_->recorded("ipmi")) count += line == "30 bd";
        return count;
    }
};

// SIGTERM while the framework rollback's own query waits for an answer that
// never comes: the run goes by the generation the controller told, K17, so
// the rollback the K17 rule asks for is said left undone (no program starts
// once the run is ending), and the applied update keeps its exit code.
// Without the signal, the rollback's query answered, the rollback runs.
TEST_F(ServerGenerationE2E, AQueryLeftUnansweredIsNotTheGenerationLearnt) {
    build_rolling_back_package();
    for (const bool signal : {true, false}) {
        SCOPED_TRACE(signal ? "SIGTERM during the rollback's query" : "no signal");
        fs::create_directories(io_ / "record");
        // The USB-NIC's switch-on, the permission check and the permission
        // query's own switch-on ask first and are answered; the payload's
        // query is not, and after it every query (with the signal) or none
        // (without).
        start({"--usbnic", "off", "--fault", signal ? "noanswer:30:bd@-1+3" : "noanswer:30:bd@1+3"},
              {.fixtures = "all_allowed", .script = "olvex_ready.json"});
        ASSERT_FALSE(usbnic_link_up());
        Process run = box_->start(sped_up({"/mnt/" + kPackageFile, "-q"}, 10));
        if (signal) {
            ASSERT_TRUE(wait_until([&] { return generation_queries() == 5; }, seconds(200)))
                << recorded_text(*box_, "ipmi");
            const std::string pid = runner_pid();
            ASSERT_FALSE(pid.empty());
            ASSERT_EQ(box_->run({"kill", "-TERM", pid}).exit_code, 0);
        }
        Result r = run.finish();
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 2) << "applied, a reboot required: " << r.out << r.err;
        EXPECT_EQ(has(r.out, kRollbackUndone), signal) << r.out;
        EXPECT_EQ(fs::exists(io_ / "record/rollback-ran"), !signal);
        EXPECT_EQ(generation_queries(), 5) << recorded_text(*box_, "ipmi");
        const std::string support =
            read_runner_logs(box_->collect(), kPackageName).support_log.value_or("");
        EXPECT_TRUE(has(support, "The controller did not tell the server's generation")) << support;
        EXPECT_TRUE(has(support, kK17RuleAsks)) << support;
        EXPECT_FALSE(usbnic_link_up());
        box_.reset();
        fs::remove_all(io_ / "record");
    }
}

}  // namespace
}  // namespace quon::e2e
