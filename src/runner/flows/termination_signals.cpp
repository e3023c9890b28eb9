#include "runner/flows/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "actions/cmd_execute.h"
#include "actions/execute_action.h"
#include "core/installer_group.h"
#include "core/logger.h"
#include "core/run_stop.h"
#include "core/terminal.h"
#include "extractor/release_notes.h"
#include "libside/library_side.h"
#include "runner/flows/console_io.h"
#include "runner/flows/testing_hooks.h"

namespace quon {
namespace {

std::atomic<int> g_signal{0};
std::atomic<int> g_keyboard_consumers{0};
// A keyboard signal held back until the installer or action that ran is done.
std::atomic<int> g_held_keyboard_signal{0};
// The signal that had come when the outcome became known (0: none), or -1
// while the outcome is not known.
std::atomic<int> g_signal_at_outcome{-1};
// The update-rollback command's rollback program has run: its code stands.
std::atomic<bool> g_rollback_outcome_known{false};
int g_null_fd = -1;
pthread_t g_main_thread;

constexpr int kEndingSignals[] = {SIGTERM, SIGHUP};
constexpr int kKeyboardSignals[] = {SIGINT, SIGQUIT};

// Only async-signal-safe calls.
void on_termination(int sig) {
    const int saved_errno = errno;
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    note_run_ending();  // the extraction gives up
    // Ending, the run (and its pager) no longer stops for the terminal.
    ignore_terminal_stops();
    stop_installers();
    // Redfish transfers, readiness and job waits, IPMI waits and pauses of the
    // library side give up, so the flow comes back within seconds.
    library_side().request_library_stop();
    // A prompt waiting for an answer now reads end of input, which counts as
    // no; a read already blocked ends with EINTR below (or, restarted, reads
    // the end of input).
    if (g_null_fd >= 0) ::dup2(g_null_fd, STDIN_FILENO);
    if (!pthread_equal(pthread_self(), g_main_thread)) ::pthread_kill(g_main_thread, sig);
    errno = saved_errno;
}

// A step whose work is complete settles the run's outcome: a signal that
// came before it fails the run, one that comes after it does not.
bool settle_outcome() {
    note_update_outcome_known();
    return g_signal_at_outcome.load() == 0;
}

// True while a keyboard signal is held back: an installer runs, or an
// interactive action.
bool keyboard_signals_held() { return g_keyboard_consumers.load() > 0 || installer_running(); }

// Only async-signal-safe calls. A keyboard signal that comes while it is held
// back waits until the installer or the action is done, and then ends the run
// as SIGTERM would: never silently consumed, so that no later step a stop
// skips (another installer, a reboot) follows it.
void on_keyboard(int sig) {
    if (keyboard_signals_held()) {
        int none = 0;
        g_held_keyboard_signal.compare_exchange_strong(none, sig);
        // Done meanwhile, and perhaps before it was noted: taken here then.
        if (keyboard_signals_held()) return;
        sig = g_held_keyboard_signal.exchange(0);
        if (sig == 0) return;
    }
    on_termination(sig);
}

// Once neither an installer nor an interactive action runs: a keyboard signal
// held back meanwhile ends the run now, and the console says why.
void take_held_keyboard_signal() {
    if (keyboard_signals_held()) return;
    const int sig = g_held_keyboard_signal.exchange(0);
    if (sig == 0) return;
    // Said only when it is what ends the run.
    const bool ends_the_run = termination_signal() == 0;
    on_termination(sig);
    if (!ends_the_run) return;
    const std::string text = std::string(sig == SIGQUIT ? "Ctrl-\\ (SIGQUIT)" : "Ctrl-C (SIGINT)") +
                             " came while a step of the update ran: the run ends now that the "
                             "step is done.";
    print("\n" + text + "\n");
    log_message(text, LogKind::PackageAndSupportLog);
}

void install(const int (&signals)[2], void (*handler)(int), int flags) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (const int* list : {kEndingSignals, kKeyboardSignals})
        for (int i = 0; i < 2; ++i) sigaddset(&sa.sa_mask, list[i]);
    // A terminal stop already pending (a continued job's pager set the
    // terminal's modes from the background) would be taken, stopping the run,
    // before the handler has them ignored.
    sigaddset(&sa.sa_mask, SIGTTIN);
    sigaddset(&sa.sa_mask, SIGTTOU);
    sa.sa_flags = flags;
    for (const int sig : signals) {
        // Ignored when the run started (`nohup`, a shell's background command
        // without job control): the caller asked for it, and so it stays, for
        // the run and for what it starts.
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

void install_termination_handlers() {
    g_main_thread = ::pthread_self();
    if (g_null_fd < 0) g_null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    prepare_installer_stop();
    // The release notes' pager ends with the run; the update's outcome is
    // settled the moment its installer ends by itself.
    set_pager_stop_descriptor(installer_stop_descriptor());
    set_execution_end_listener(&note_update_outcome_known);
    set_installer_done_listener(&take_held_keyboard_signal);
    set_outcome_settler(&settle_outcome);
    // No SA_RESTART: a blocked read must come back.
    install(kEndingSignals, on_termination, 0);
    // A consumed keyboard signal must not break off a system call under way;
    // one that ends the run has put end of input under a blocked read, which
    // its restart then reads.
    install(kKeyboardSignals, on_keyboard, SA_RESTART);
}

int termination_signal() { return g_signal.load(); }

KeyboardSignalsConsumed::KeyboardSignalsConsumed() { g_keyboard_consumers.fetch_add(1); }

KeyboardSignalsConsumed::~KeyboardSignalsConsumed() {
    g_keyboard_consumers.fetch_sub(1);
    take_held_keyboard_signal();
}

EndingSignalsHeld::EndingSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (const int* list : {kEndingSignals, kKeyboardSignals})
        for (int i = 0; i < 2; ++i) sigaddset(&held, list[i]);
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void note_update_outcome_known() {
    int unknown = -1;
    g_signal_at_outcome.compare_exchange_strong(unknown, g_signal.load());
}

void note_rollback_outcome_known() { g_rollback_outcome_known.store(true); }

bool rollback_outcome_known() { return g_rollback_outcome_known.load(); }

namespace testing {
void reset_update_outcome_for_testing() {
    g_signal_at_outcome.store(-1);
    g_rollback_outcome_known.store(false);
}
}  // namespace testing

bool signal_fails_the_run() {
    if (g_rollback_outcome_known.load()) return false;
    const int at_outcome = g_signal_at_outcome.load();
    return g_signal.load() != 0 && at_outcome != 0;
}

}  // namespace quon
