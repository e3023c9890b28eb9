/*
 * Prints the usage text and catches SIGPIPE with an empty handler, so writes to a vanished reader
 * fail without ending the run.
 */
#include "runner/console.h"

#include <signal.h>

namespace quon {
namespace {

void on_broken_pipe(int) {}

}  // namespace

void print_usage() { print_line(kUsageText); }

void survive_a_closed_console() {
    struct sigaction sa {};
    sa.sa_handler = on_broken_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quon
