// The start of a program the run does not wait for (the reboot): it runs, with
// the run's handlers left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/platform_hooks.h"
#include "support/fork_flushed.h"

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

int* g_caught_elsewhere = nullptr;  // shared with the children
pid_t g_run_pid = 0;
void note_where_caught(int) {
    if (::getpid() != g_run_pid) __atomic_add_fetch(g_caught_elsewhere, 1, __ATOMIC_SEQ_CST);
}

// Hang-ups flood the run's process group, which both forks share until the
// program runs, while programs start one after another: the run's handler only
// ever runs in the run.
TEST(BackgroundStart, NoSignalReachesTheRunsHandlerInAChildBeforeItsExec) {
    void* shared =
        ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    g_caught_elsewhere = static_cast<int*>(shared);
    *g_caught_elsewhere = 0;
    // In a group of its own, so that the flood reaches nothing of the test's caller.
    const pid_t run = ::quon::testing::fork_flushed();
    ASSERT_GE(run, 0);
    if (run == 0) {
        ::setpgid(0, 0);
        g_run_pid = ::getpid();
        struct sigaction sa {};
        sa.sa_handler = note_where_caught;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGHUP, &sa, nullptr);
        std::atomic<bool> done{false};
        std::thread flood([&] {
            while (!done.load()) ::kill(-::getpgrp(), SIGHUP);
        });
        for (int i = 0; i < 100 && __atomic_load_n(g_caught_elsewhere, __ATOMIC_SEQ_CST) == 0; ++i)
            platform::start_program_in_background({"/bin/true"});
        done.store(true);
        flood.join();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(*g_caught_elsewhere, 0) << "the run's handler ran in a child";
    ::munmap(shared, sizeof(int));
}

}  // namespace
}  // namespace quon::platform_test
