// Whether a process's signal handler ever runs in one of its children, between
// fork and exec, where a child still holds the parent's handlers: hang-ups
// flood the caller's process group while it starts programs, and the handler
// counts, in memory shared with the children, each time it runs elsewhere.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quon::testing {

namespace handler_in_children_detail {
inline int* g_elsewhere = nullptr;
inline pid_t g_owner = 0;
inline void note(int) {
    if (::getpid() != g_owner) __atomic_add_fetch(g_elsewhere, 1, __ATOMIC_SEQ_CST);
}
}  // namespace handler_in_children_detail

// Installs the counting SIGHUP handler in the calling process (which must lead
// a group of its own, or share one only with what it starts), floods its
// group with SIGHUP while `starts` runs, and returns how often the handler ran
// in another process; -1 when the shared memory could not be had. `starts` is
// called with a callable that says whether it has run elsewhere yet.
template <class Starts>
int sighup_handler_runs_in_children(Starts starts) {
    namespace d = handler_in_children_detail;
    void* shared =
        ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return -1;
    d::g_elsewhere = static_cast<int*>(shared);
    *d::g_elsewhere = 0;
    d::g_owner = ::getpid();
    struct sigaction sa {};
    sa.sa_handler = d::note;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &sa, nullptr);
    std::atomic<bool> done{false};
    std::thread flood([&] {
        while (!done.load()) ::kill(-::getpgrp(), SIGHUP);
    });
    starts([] { return __atomic_load_n(d::g_elsewhere, __ATOMIC_SEQ_CST) != 0; });
    done.store(true);
    flood.join();
    const int elsewhere = __atomic_load_n(d::g_elsewhere, __ATOMIC_SEQ_CST);
    ::munmap(shared, sizeof(int));
    return elsewhere;
}

}  // namespace quon::testing
