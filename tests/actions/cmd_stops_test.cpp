// The installer runner stopped again and again: the stops cost the installer
// none of its time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "actions/cmd_execute.h"
#include "actions/testing_hooks.h"
#include "actions_test_util.h"
#include "cmd_execute_test_util.h"
#include "core/installer_group.h"
#include "core/system_hooks.h"
#include "support/fork_flushed.h"

namespace quon {
namespace {

using actions_test::write_script;
using namespace cmd_test;

// Ctrl-Z after Ctrl-Z (SIGTSTP to the run, as the terminal sends it), or a
// SIGSTOP sent again and again, each held longer than one wait of the run:
// the stops cost the installer none of its time-out. The installer ends once
// they are over, well within its time-out of the run's running time.
TEST_F(ActionsCmdExecute, RepeatedStopsDoNotShortenTheInstallersTimeOut) {
    constexpr int kTimeOut = 4;
    // A quarter of a second each would be three times the time-out.
    constexpr int kStops = 48;
    struct Case {
        const char* name;
        int sig;
    } cases[] = {{"Ctrl-Z", SIGTSTP}, {"SIGSTOP", SIGSTOP}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("gate"));
        std::filesystem::remove(dir.file("installer.pid"));
        ASSERT_EQ(::mkfifo(dir.file("gate").c_str(), 0600), 0);
        write_script(dir.file("gated"), "echo $$ >installer.pid\nread answer <gate\nexit 7\n");
        const pid_t run = ::quon::testing::fork_flushed();
        ASSERT_GE(run, 0);
        if (run == 0) {
            ::setpgid(0, 0);
            const CmdExecResult r = run_cmd_with_timeout("gated", dir.path(), kTimeOut);
            std::_Exit(r.code == CMD_EXEC_COMPLETED && r.exit_code() == 7 ? 0 : 40 + (r.code & 7));
        }
        ASSERT_GT(await_pid(dir.file("installer.pid")), 0);
        for (int stop = 0; stop < kStops; ++stop) {
            ::kill(run, c.sig);
            while (process_state(run) != 'T' && process_state(run) != 'Z')
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ::kill(run, SIGCONT);
            while (process_state(run) == 'T')
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        while (!release(dir.file("gate")) && process_state(run) != 'Z')
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int status = 0;
        ::waitpid(run, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "41: timed out";
    }
}

}  // namespace
}  // namespace quon
