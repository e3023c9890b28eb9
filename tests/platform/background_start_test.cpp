// The start of a program the run does not wait for (the reboot): it runs, with
// the run's handlers left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform_hooks.h"
#include "support/fork_flushed.h"
#include "support/handler_in_children.h"

namespace quon::platform_test {
namespace {

namespace fs = std::filesystem;

TEST(BackgroundStart, TheProgramRunsAndAPathThatIsNotAbsoluteIsRefused) {
    const fs::path made =
        fs::path(::testing::TempDir()) / ("background-start-" + std::to_string(::getpid()));
    fs::remove(made);
    ASSERT_EQ(
        platform::start_program_in_background({"/bin/sh", "-c", "echo ran >" + made.string()}), 0);
    // Looks, not seconds: the program ends on its own.
    for (int i = 0; i < 20000 && !fs::exists(made); ++i) ::usleep(1000);
    EXPECT_TRUE(fs::exists(made));
    fs::remove(made);
    EXPECT_EQ(platform::start_program_in_background({"sh", "-c", "true"}), -1);
    EXPECT_EQ(platform::start_program_in_background({}), -1);
}

// Started from a thread that blocks the signals the action runner's workers
// leave to the run's own thread, the program blocks none of them. The program
// reads its own status: a shell would show its own mask, which it blocks
// whole while it forks.
TEST(BackgroundStart, TheProgramStartsWithNoSignalBlocked) {
    const fs::path made =
        fs::path(::testing::TempDir()) / ("background-mask-" + std::to_string(::getpid()));
    fs::remove(made);
    int started = -2;
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTTOU}) sigaddset(&blocked, sig);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        started = platform::start_program_in_background({"/bin/cp", "/proc/self/status", made});
    }).join();
    ASSERT_EQ(started, 0);
    // Looks, not seconds: the copy is a few lines.
    std::string line;
    for (int i = 0; i < 20000; ++i, ::usleep(1000)) {
        std::ifstream in(made);
        line.clear();
        while (std::getline(in, line) && !line.starts_with("SigBlk:")) {
        }
        if (line.starts_with("SigBlk:") && in) break;
    }
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    fs::remove(made);
}

// Hang-ups flood the run's process group, which both forks share until the
// program runs, while programs start one after another: the run's handler only
// ever runs in the run.
TEST(BackgroundStart, NoSignalReachesTheRunsHandlerInAChildBeforeItsExec) {
    // In a group of its own, so that the flood reaches nothing of the test's caller.
    const pid_t run = ::quon::testing::fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::setpgid(0, 0);
        const int elsewhere =
            ::quon::testing::sighup_handler_runs_in_children([](const auto& caught_elsewhere) {
                for (int i = 0; i < 100 && !caught_elsewhere(); ++i)
                    platform::start_program_in_background({"/bin/true"});
            });
        ::_exit(elsewhere == 0 ? 0 : 51);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 51) << "the run's handler ran in a child";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quon::platform_test
