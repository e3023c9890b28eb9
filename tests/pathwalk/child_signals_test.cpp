// What a program the run starts through posix_spawn finds of the run's
// signals: no signal blocked, whatever the starting thread blocks; a signal
// the run came to ignore itself at its default; one ignored when the run
// started still ignored.
#include "pathwalk/child_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace quon::pathwalk {
namespace {

// The signal sets the kernel shows for a process: "SigBlk", "SigIgn".
std::uint64_t status_mask(const std::string& status, const std::string& field) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    ADD_FAILURE() << "no " << field << " in " << status;
    return ~std::uint64_t{0};
}

std::uint64_t bit(int sig) { return std::uint64_t{1} << (sig - 1); }

// /proc/self/status of `cat`, started as the run starts its programs.
std::string status_of_spawned_child() {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    default_in_spawned_child(attributes);
    const char* argv[] = {"/bin/cat", "/proc/self/status", nullptr};
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, argv[0], &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    if (spawned == 0) ::waitpid(pid, nullptr, 0);
    return text;
}

TEST(ChildSignals, ASpawnedProgramStartsWithNothingBlockedAndOnlyTheCallersIgnoredSignals) {
    struct sigaction ignore {
    }, usr2_before{}, ttou_before{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // As if ignored by the caller that started the run (`nohup`-like) ...
    ::sigaction(SIGUSR2, &ignore, &usr2_before);
    // ... and one the run came to ignore itself, as it does once it is ending.
    ::sigaction(SIGTTOU, &ignore, &ttou_before);
    note_ignored_by_run(SIGTTOU);
    std::string status;
    // Started from a thread that blocks what the action runner's workers
    // leave to the run's own thread.
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTTOU}) sigaddset(&blocked, sig);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        status = status_of_spawned_child();
    }).join();
    ::sigaction(SIGUSR2, &usr2_before, nullptr);
    ::sigaction(SIGTTOU, &ttou_before, nullptr);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status_mask(status, "SigBlk"), 0u) << status;
    const std::uint64_t ignored = status_mask(status, "SigIgn");
    EXPECT_NE(ignored & bit(SIGUSR2), 0u) << "ignored by the run's caller: stays ignored";
    EXPECT_EQ(ignored & bit(SIGTTOU), 0u) << "ignored by the run itself: back at its default";
}

}  // namespace
}  // namespace quon::pathwalk
