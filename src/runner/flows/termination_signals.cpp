#include "runner/flows/termination_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "actions/cmd_execute.h"
#include "libside/library_side.h"

namespace quon {
namespace {

std::atomic<int> g_signal{0};
int g_null_fd = -1;
pthread_t g_main_thread;

// Only async-signal-safe calls.
void on_termination(int sig) {
    const int saved_errno = errno;
    int none = 0;
    g_signal.compare_exchange_strong(none, sig);
    stop_installers();
    // Redfish transfers, readiness and job waits, IPMI waits and pauses of the
    // library side give up, so the flow comes back within seconds.
    library_side().request_library_stop();
    // A prompt waiting for an answer now reads end of input, which counts as
    // no; a read already blocked ends with EINTR below.
    if (g_null_fd >= 0) ::dup2(g_null_fd, STDIN_FILENO);
    if (!pthread_equal(pthread_self(), g_main_thread)) ::pthread_kill(g_main_thread, sig);
    errno = saved_errno;
}

}  // namespace

void install_termination_handlers() {
    g_main_thread = ::pthread_self();
    if (g_null_fd < 0) g_null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    prepare_installer_stop();
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGHUP);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read must come back
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
}

int termination_signal() { return g_signal.load(); }

}  // namespace quon
