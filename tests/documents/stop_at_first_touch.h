// A stop that comes while a document is being looked at, at a known byte,
// whatever the machine's timing: the page that holds the byte notes that the
// run is ending when a look first touches it, then lets the look go on.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/run_stop.h"

namespace quon::testing {

inline char* g_stop_page = nullptr;
inline std::size_t g_stop_page_bytes = 0;

inline void on_stop_page_touched(int, siginfo_t* info, void*) {
    auto* const at = static_cast<char*>(info->si_addr);
    if (g_stop_page == nullptr || at < g_stop_page || at >= g_stop_page + g_stop_page_bytes) {
        ::signal(SIGSEGV, SIG_DFL);  // any other fault ends the process as it would
        return;
    }
    note_run_ending();
    ::mprotect(g_stop_page, g_stop_page_bytes, PROT_READ | PROT_WRITE);
    g_stop_page = nullptr;
}

// The index in `text` of the first byte of the page that holds `text[at]`.
inline std::size_t first_of_page(const std::string& text, std::size_t at) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return at - reinterpret_cast<std::uintptr_t>(text.data() + at) % page;
}

// Makes the first touch of the page that holds `text[at]`, a page wholly
// within `text` (a text of a megabyte or so, away from its ends), note that
// the run is ending. The stop cannot be taken back: for a child process.
inline void stop_the_run_at_first_touch(std::string& text, std::size_t at) {
    g_stop_page_bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t first = first_of_page(text, at);
    if (first == 0 || first + g_stop_page_bytes > text.size()) std::_Exit(20);
    g_stop_page = text.data() + first;
    struct sigaction sa {};
    sa.sa_sigaction = on_stop_page_touched;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGSEGV, &sa, nullptr) != 0 ||
        ::mprotect(g_stop_page, g_stop_page_bytes, PROT_NONE) != 0)
        std::_Exit(21);
}

}  // namespace quon::testing
