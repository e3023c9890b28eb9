// The action runner with real installer processes: the progress dots, Ctrl-C
// and Ctrl-\ consumed while an action runs (runner and installer both
// finish), and the silent runner.
#include "runner/flows/action_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "actions/cmd_execute.h"
#include "flows_test_util.h"
#include "runner/flows/termination_signals.h"
#include "support/child_process.h"

namespace quon {
namespace {

using testing::exists;
using testing::read_file;
using testing::write_executable;
using testing::write_file;

class ActionRunner : public testing::FlowsTest {
  protected:
    void SetUp() override {
        FlowsTest::SetUp();
        write_file(
            folder + "/PIEConfig.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PIEConfig><Plugins>"
            "<Plugin description=\"PreInstall\" timeout=\"60\"><CliToStdout>"
            "<Command>./pre.sh</Command></CliToStdout></Plugin>"
            "<Plugin description=\"Execution\" timeout=\"60\"><Startfile>./exec.sh</Startfile>"
            "<CliforceToFile><Command>./exec.sh</Command><Output>update.xml</Output>"
            "</CliforceToFile>"
            "</Plugin></Plugins></PIEConfig>\n");
        write_executable(folder + "/exec.sh", "#!/bin/sh\necho ran >executed\n");
    }

    // Runs the PreInstall action interactively and returns (code, console text).
    std::pair<ResultCode, std::string> run_interactive(const std::string& name = "PreInstall") {
        ::testing::internal::CaptureStdout();
        const ActionResult r = execute(name, folder, context, true);
        return {r.code, ::testing::internal::GetCapturedStdout()};
    }

    InvokerContext context{"en"};
};

TEST_F(ActionRunner, AQuickActionLeavesAtMostTwoDots) {
    write_executable(folder + "/pre.sh", "#!/bin/sh\nexit 3\n");
    const auto [code, out] = run_interactive();
    EXPECT_EQ(code, 3) << "the installer's exit status through the result-code map";
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\.{1,2}\n)"))) << out;
    EXPECT_TRUE(logged("execute() - Context type is PreInstall "));
    EXPECT_TRUE(logged("execute() - Action completed"));
    EXPECT_TRUE(logged("execute() - End "));
}

// The installer notes when it ends, just past the loop's second tick: the end
// of the action wakes the loop then, where its next tick would come almost a
// second later. Measured from the installer's own end, so that a busy
// machine's slow start of the installer counts for nothing.
TEST_F(ActionRunner, ALongerActionPrintsADotASecond) {
    write_executable(folder + "/pre.sh", "#!/bin/sh\nsleep 2.05\ndate +%s%N >ended\n");
    const auto [code, out] = run_interactive();
    const auto returned = std::chrono::system_clock::now();
    EXPECT_EQ(code, 0);
    // Dots at 0, 1 and 2 s, then one more with the line end when it ends.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\.{3,5}\n)"))) << out;
    const std::string ended = read_file(folder + "/ended");
    ASSERT_FALSE(ended.empty());
    const std::chrono::system_clock::time_point end{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(std::stoll(ended)))};
    // Left to its next tick, the loop would return about 950 ms after the end
    // (the action ends 50 ms past the tick at 2 s); the bound leaves a loaded
    // machine most of that.
    EXPECT_LT(returned - end, std::chrono::milliseconds(800))
        << "the end of the action wakes the loop";
}

// Runs `action` with the installer below in a child that has the handlers
// installed (they stay with the process that installed them), with Ctrl-C and
// Ctrl-\ coming half a second in; returns what `action` reported. The
// installer notes the signals it ignores, waits past the interrupts and says
// that it finished.
class Interrupted : public ActionRunner {
  protected:
    std::string run_interrupted(const std::function<std::string()>& action) {
        write_executable(
            folder + "/pre.sh",
            "#!/bin/sh\ngrep SigIgn /proc/$$/status >sigign\nsleep 1.5\necho done >finished\n");
        const testing::ChildReport child = testing::run_in_child([&](int report) {
            install_termination_handlers();
            std::thread interrupter([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ::kill(::getpid(), SIGINT);
                ::kill(::getpid(), SIGQUIT);
            });
            std::string text = action();
            interrupter.join();
            testing::write_report(report, text);
        });
        EXPECT_TRUE(child.ran);
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(read_file(folder + "/finished"), "done\n") << "the installer ran to its end";
        return child.text;
    }

    // Which of SIGINT and SIGQUIT the installer ignored.
    std::string installer_ignored() const {
        const std::string sigign = read_file(folder + "/sigign");
        if (sigign.rfind("SigIgn:", 0) != 0) return "no record: " + sigign;
        const unsigned long mask = std::stoul(sigign.substr(7), nullptr, 16);
        return std::string("INT=") + ((mask & (1UL << (SIGINT - 1))) != 0 ? "1" : "0") +
               " QUIT=" + ((mask & (1UL << (SIGQUIT - 1))) != 0 ? "1" : "0");
    }
};

// Ctrl-C and Ctrl-\ while an interactive action runs stop neither the runner
// nor the installer; once the action is done, the first of them ends the run
// as SIGTERM does, and the console says so after the dots.
TEST_F(Interrupted, CtrlCWaitsUntilTheActionIsDoneAndThenEndsTheRun) {
    const std::string seen = run_interrupted([&] {
        const auto [code, out] = run_interactive();
        return "code=" + std::to_string(code) + " out=" + out +
               " signal=" + std::to_string(termination_signal()) +
               " ignored-after=" + (installer_sigint_ignored() ? "1" : "0") +
               " installers-stopped=" + (installers_stopped() ? "1" : "0");
    });
    EXPECT_TRUE(std::regex_match(
        seen,
        std::regex(R"(code=0 out=\.+\n\n(Ctrl-C \(SIGINT\)|Ctrl-\\ \(SIGQUIT\)) came while a step )"
                   R"(of the update ran: the run ends now that the step is done\.\n signal=[23] )"
                   R"(ignored-after=0 installers-stopped=1)")))
        << seen;
    EXPECT_EQ(installer_ignored(), "INT=1 QUIT=1") << "installers start with both ignored";
}

// The silent runner holds them back while its installer runs; the installer,
// which the keyboard does not reach, keeps its own SIGINT and SIGQUIT. Once it
// has ended, the run ends.
TEST_F(Interrupted, TheSilentRunnerHoldsCtrlCBackUntilItsInstallerHasEnded) {
    const std::string seen = run_interrupted([&] {
        const ActionResult r = execute_silent("PreInstall", folder, true, context);
        return "code=" + std::to_string(r.code) +
               " signal=" + std::to_string(termination_signal()) +
               " installers-stopped=" + (installers_stopped() ? "1" : "0");
    });
    // The first of the two to reach a thread is the one taken.
    EXPECT_TRUE(seen == "code=0 signal=2 installers-stopped=1" ||
                seen == "code=0 signal=3 installers-stopped=1")
        << seen;
    EXPECT_EQ(installer_ignored(), "INT=0 QUIT=0");
}

// The runtime's worker threads, one of which runs the installer, block the
// signals that end the run and the terminal's SIGTTOU: those go to the
// caller's thread, whose handler decides on them. The installer notes the
// blocked signals of every thread of the run but the caller's (the process's
// first: the run is a child with no other thread when it calls the runner).
TEST_F(ActionRunner, TheWorkerThreadsLeaveTheEndingSignalsAndSigttouToTheCaller) {
    write_executable(folder + "/pre.sh",
                     "#!/bin/sh\nfor task in /proc/$PPID/task/*; do\n"
                     "  [ \"${task##*/}\" = \"$PPID\" ] || grep SigBlk \"$task/status\"\n"
                     "done >masks\n");
    const testing::ChildReport child = testing::run_in_child([&](int report) {
        const ActionResult r = execute_silent("PreInstall", folder, true, context);
        testing::write_report(report, std::to_string(r.code));
    });
    ASSERT_TRUE(child.ran);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.text, "0");
    std::istringstream masks(read_file(folder + "/masks"));
    int workers = 0;
    for (std::string line; std::getline(masks, line); ++workers) {
        ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
        const unsigned long blocked = std::stoul(line.substr(7), nullptr, 16);
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTTOU})
            EXPECT_NE(blocked & (1UL << (sig - 1)), 0u)
                << "SIG" << sigabbrev_np(sig) << " in " << line;
    }
    EXPECT_GE(workers, 2);
}

TEST_F(ActionRunner, AnUnknownContextRunsTheExecution) {
    const auto [code, out] = run_interactive("Install");
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(exists(folder + "/executed"));
    EXPECT_TRUE(logged("execute() - Context type is execution "));
    EXPECT_TRUE(logged("execute_action() - Context type is Execution"));
}

TEST_F(ActionRunner, TheSilentRunnerAwaitsTheActionWithoutDots) {
    write_executable(folder + "/pre.sh", "#!/bin/sh\nsleep 0.3\nexit 8\n");
    ::testing::internal::CaptureStdout();
    const ActionResult r = execute_silent("PreInstall", folder, true, context);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.code, 9) << "exit status 8 maps to 9";
    EXPECT_TRUE(logged("execute_silent() - Begin "));
    EXPECT_TRUE(logged("execute_silent() - Execution completed. Return code: 9"));
    EXPECT_TRUE(logged("execute_silent() - End "));
    EXPECT_FALSE(installer_sigint_ignored());
}

}  // namespace
}  // namespace quon
