#include "runner/console.h"

#include <signal.h>

#include <cstdio>

namespace quon {
namespace {

void on_broken_pipe(int) {}

}  // namespace

void print_line(std::string_view text) {
    if (std::ferror(stdout) != 0) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void print_usage() { print_line(kUsageText); }

void survive_a_closed_console() {
    struct sigaction sa {};
    sa.sa_handler = on_broken_pipe;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace quon
