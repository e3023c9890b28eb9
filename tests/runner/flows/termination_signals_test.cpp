// SIGTERM and SIGHUP reach the library side: the handler tells it to give up
// its waits, through a fake library side and through the real one, whose
// pauses then end at once. Each case runs in a child process, since the
// handlers and the stop stay with the process that got them.
#include "runner/flows/termination_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "actions/cmd_execute.h"
#include "platform/platform_hooks.h"
#include "platform/wait_clock.h"
#include "support/child_process.h"
#include "support/fake_library_side.h"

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

TEST(TerminationSignals, TellTheLibrarySideToStop) {
    for (const int sig : {SIGTERM, SIGHUP}) {
        for (const bool other_thread : {false, true}) {
            const std::string seen = in_child([&] {
                testing::FakeLibrarySide fake;
                set_library_side(&fake);
                install_termination_handlers();
                if (other_thread) {
                    std::thread([&] { ::raise(sig); }).join();
                } else {
                    ::raise(sig);
                }
                const std::string text =
                    "signal=" + std::to_string(termination_signal()) +
                    " stop=" + (fake.stop_requests.load() > 0 ? "1" : "0") +
                    " installers-stopped=" + (installers_stopped() ? "1" : "0");
                set_library_side(nullptr);
                return text;
            });
            EXPECT_EQ(seen, "signal=" + std::to_string(sig) + " stop=1 installers-stopped=1")
                << sig << (other_thread ? " from another thread" : "");
        }
    }
}

TEST(TerminationSignals, TheRealLibrarySideGivesUpItsPauses) {
    const std::string seen = in_child([] {
        set_library_side(nullptr);
        install_termination_handlers();
        const bool before = platform::stop_requested();
        // A pause under way wakes when the signal comes.
        std::thread later([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(::getpid(), SIGTERM);
        });
        const auto started = std::chrono::steady_clock::now();
        platform::sleep_ms(20000);
        const auto took = std::chrono::steady_clock::now() - started;
        later.join();
        return std::string("before=") + (before ? "1" : "0") +
               " after=" + (platform::stop_requested() ? "1" : "0") +
               " woke=" + (took < std::chrono::seconds(5) ? "1" : "0");
    });
    EXPECT_EQ(seen, "before=0 after=1 woke=1");
}

}  // namespace
}  // namespace quon
