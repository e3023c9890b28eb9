// SIGTERM and SIGHUP reach the library side: the handler tells it to give up
// its waits, through a fake library side and through the real one, whose
// pauses then end at once. Ctrl-C and Ctrl-\ do the same, but while an
// installer or an interactive action runs only once it is done; a prompt
// blocked on the console ends at once; a signal after the update's outcome
// keeps it. Each case runs in a child process, since the handlers and the
// stop stay with the process that got them.
#include "runner/flows/termination_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "actions/cmd_execute.h"
#include "core/installer_group.h"
#include "core/run_stop.h"
#include "core/testing_hooks.h"
#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "runner/flows/console_io.h"
#include "support/child_process.h"
#include "support/fake_library_side.h"
#include "support/runner_test_util.h"

namespace quon {
namespace {

// Runs `body` in a child and returns the text it reported.
std::string in_child(const std::function<std::string()>& body) {
    const testing::ChildReport child =
        testing::run_in_child([&](int report) { testing::write_report(report, body()); });
    if (!child.ran) return "no child";
    std::string seen = child.text;
    if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0)
        seen += " (child status " + std::to_string(child.status) + ")";
    return seen;
}

// Runs `body` in a child whose handlers are installed over a fake library side
// (`body` sees it); the text it reported.
std::string handled_in_child(const std::function<std::string(testing::FakeLibrarySide&)>& body) {
    return in_child([&] {
        // Whatever this test was started with: an ignored signal would stay so.
        for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::signal(sig, SIG_DFL);
        testing::FakeLibrarySide fake;
        set_library_side(&fake);
        install_termination_handlers();
        std::string text = body(fake);
        set_library_side(nullptr);
        return text;
    });
}

TEST(TerminationSignals, TellTheLibrarySideToStop) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        for (const bool other_thread : {false, true}) {
            const std::string seen = handled_in_child([&](testing::FakeLibrarySide& fake) {
                if (other_thread) {
                    std::thread([&] { ::raise(sig); }).join();
                } else {
                    ::raise(sig);
                }
                const std::string text =
                    "signal=" + std::to_string(termination_signal()) +
                    " stop=" + (fake.stop_requests.load() > 0 ? "1" : "0") +
                    " installers-stopped=" + (installers_stopped() ? "1" : "0") +
                    " run-ending=" + (run_ending() ? "1" : "0");
                return text;
            });
            EXPECT_EQ(seen,
                      "signal=" + std::to_string(sig) + " stop=1 installers-stopped=1 run-ending=1")
                << sig << (other_thread ? " from another thread" : "");
        }
    }
}

// A signal the run was started with ignored (`nohup`; a shell without job
// control for a command in the background) stays ignored: it does not end
// the run, and the programs the run starts get it ignored too. The others it
// takes as ever.
TEST(TerminationSignals, ASignalIgnoredWhenTheRunStartedStaysIgnored) {
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
        const std::string seen = in_child([&] {
            for (const int other : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::signal(other, SIG_DFL);
            ::signal(sig, SIG_IGN);
            testing::FakeLibrarySide fake;
            set_library_side(&fake);
            install_termination_handlers();
            ::raise(sig);
            const CmdExecResult child =
                run_system_program("/bin/grep", {"^SigIgn:", "/proc/self/status"}, 60);
            const auto at = child.stdout_bytes.find(':');
            const std::uint64_t ignored =
                at == std::string::npos
                    ? 0
                    : std::stoull(child.stdout_bytes.substr(at + 1), nullptr, 16);
            struct sigaction now {};
            ::sigaction(sig, nullptr, &now);
            std::string text = "signal=" + std::to_string(termination_signal()) +
                               " ignored=" + (now.sa_handler == SIG_IGN ? "1" : "0") +
                               " child-ignores=" + ((ignored >> (sig - 1)) & 1 ? "1" : "0");
            // SIGTERM, unless it is the one ignored, still ends the run.
            const int other = sig == SIGTERM ? SIGHUP : SIGTERM;
            ::raise(other);
            text += " other=" + std::to_string(termination_signal() == other);
            set_library_side(nullptr);
            return text;
        });
        EXPECT_EQ(seen, "signal=0 ignored=1 child-ignores=1 other=1") << sig;
    }
}

TEST(TerminationSignals, TheRealLibrarySideGivesUpItsPauses) {
    const std::string seen = in_child([] {
        set_library_side(nullptr);
        install_termination_handlers();
        const bool before = platform::stop_requested();
        // A pause under way wakes when the signal comes: long before its two
        // minutes, however busy the machine.
        std::thread later([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(::getpid(), SIGTERM);
        });
        const auto started = std::chrono::steady_clock::now();
        platform::sleep_ms(120000);
        const auto took = std::chrono::steady_clock::now() - started;
        later.join();
        return std::string("before=") + (before ? "1" : "0") +
               " after=" + (platform::stop_requested() ? "1" : "0") +
               " woke=" + (took < std::chrono::seconds(60) ? "1" : "0");
    });
    EXPECT_EQ(seen, "before=0 after=1 woke=1");
}

// What a signal did to a child that installed the handlers: which signal
// ended its run, and whether the installers and the library side were told
// to stop.
std::string state(const testing::FakeLibrarySide& fake) {
    return "signal=" + std::to_string(termination_signal()) +
           " stop=" + (fake.stop_requests.load() > 0 ? "1" : "0") +
           " installers-stopped=" + (installers_stopped() ? "1" : "0");
}

// Held back while an installer or an interactive action runs, a keyboard
// signal ends the run once both are done: never consumed without a trace.
TEST(TerminationSignals, KeyboardSignalsWaitUntilTheInstallerAndTheActionAreDone) {
    struct Case {
        const char* name;
        bool action;                  // an interactive action runs
        bool installer;               // an installer of the run runs
        const char* after_installer;  // taken once the installer is done
    } cases[] = {
        {"installer", false, true, "1"}, {"action", true, false, "0"}, {"both", true, true, "0"}};
    for (const Case& c : cases) {
        for (const int sig : {SIGINT, SIGQUIT}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sig));
            const std::string seen = handled_in_child([&](testing::FakeLibrarySide& fake) {
                testing::TempDir dir;
                testing::set_updatepackage_dir_for_testing(dir.path() + "/");
                std::string text;
                {
                    std::optional<KeyboardSignalsConsumed> consumed;
                    if (c.action) consumed.emplace();
                    if (c.installer) note_installer_group(::getpid(), ::getpid());
                    ::raise(sig);
                    std::thread([&] { ::raise(sig); }).join();
                    text = state(fake) + " | ";
                    if (c.installer) {
                        clear_installer_group();
                        note_installer_done();
                    }
                    text += std::string(termination_signal() == sig ? "1" : "0") + " | ";
                }
                text += state(fake);
                return text;
            });
            EXPECT_EQ(seen,
                      "signal=0 stop=0 installers-stopped=0 | " + std::string(c.after_installer) +
                          " | signal=" + std::to_string(sig) + " stop=1 installers-stopped=1");
        }
    }
}

// A prompt waiting for a line on the console (a pipe that stays open) ends
// at once with end of input, also when the signal reaches another thread.
TEST(TerminationSignals, APromptWaitingOnTheConsoleEndsAtOnce) {
    for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        const std::string seen = in_child([&] {
            int console[2];
            if (::pipe(console) != 0) return std::string("no pipe");
            ::dup2(console[0], STDIN_FILENO);
            set_library_side(nullptr);
            install_termination_handlers();
            std::thread later([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                ::kill(::getpid(), sig);
            });
            const auto started = std::chrono::steady_clock::now();
            const Answer answer = read_yes_no(stdin);
            const auto took = std::chrono::steady_clock::now() - started;
            later.join();
            ::close(console[1]);
            return std::string("end=") + (answer.end_of_input ? "1" : "0") +
                   " no=" + (answer.reply == Reply::No ? "1" : "0") +
                   // Nothing is ever written to the console: only the signal
                   // ends the read; the bound only keeps a hang from going on.
                   " prompt=" + (took < std::chrono::seconds(60) ? "ended" : "held") +
                   " signal=" + std::to_string(termination_signal());
        });
        EXPECT_EQ(seen, "end=1 no=1 prompt=ended signal=" + std::to_string(sig));
    }
}

// A step that must not start once the run is ending (the reboot) asks for
// the signal inside a hold: every signal that can end the run waits there,
// so none comes between the question and the start.
TEST(TerminationSignals, EverySignalThatCanEndTheRunWaitsWhileHeld) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        const std::string seen = handled_in_child([&](testing::FakeLibrarySide& fake) {
            std::string text;
            {
                const EndingSignalsHeld held;
                ::raise(sig);
                text = "held: " + state(fake);
            }
            text += ", after: " + state(fake);
            return text;
        });
        const std::string came = "signal=" + std::to_string(sig) + " stop=1 installers-stopped=1";
        EXPECT_EQ(seen, "held: signal=0 stop=0 installers-stopped=0, after: " + came) << sig;
    }
}

TEST(TerminationSignals, OnlyASignalBeforeTheOutcomeFailsTheRun) {
    struct Case {
        const char* name;
        bool before, outcome, after;
        bool fails;
    } cases[] = {
        {"no signal", false, true, false, false},
        {"signal, outcome never known", true, false, false, true},
        {"signal before the outcome", true, true, false, true},
        {"signal after the outcome", false, true, true, false},
        {"signals before and after", true, true, true, true},
    };
    for (const Case& c : cases) {
        const std::string seen = handled_in_child([&](testing::FakeLibrarySide&) {
            if (c.before) ::raise(SIGTERM);
            if (c.outcome) note_update_outcome_known();
            if (c.after) ::raise(SIGHUP);
            note_update_outcome_known();  // a second note changes nothing
            return std::string(signal_fails_the_run() ? "fails" : "stands");
        });
        EXPECT_EQ(seen, c.fails ? "fails" : "stands") << c.name;
    }
}

// The update-rollback command's rollback program has run: its code stands
// whether the signal came while it ran or after it; one that kept the program
// from running still fails the run.
TEST(TerminationSignals, TheRollbackProgramsOutcomeStandsWhateverSignalCame) {
    struct Case {
        const char* name;
        bool before, ran, after;
        bool fails;
    } cases[] = {
        {"signal, the program never ran", true, false, false, true},
        {"signal while it ran", true, true, false, false},
        {"signal after it ran", false, true, true, false},
        {"signals while and after", true, true, true, false},
    };
    for (const Case& c : cases) {
        const std::string seen = handled_in_child([&](testing::FakeLibrarySide&) {
            if (c.before) ::raise(SIGTERM);
            if (c.ran) note_rollback_outcome_known();
            if (c.after) ::raise(SIGHUP);
            return std::string(signal_fails_the_run() ? "fails" : "stands") +
                   (rollback_outcome_known() ? " known" : "");
        });
        EXPECT_EQ(seen, std::string(c.fails ? "fails" : "stands") + (c.ran ? " known" : ""))
            << c.name;
    }
}

}  // namespace
}  // namespace quon
